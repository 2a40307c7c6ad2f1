#include "base/program_flags.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace corvane {
namespace {

TEST(ProgramFlags, HelpAndVersionAnswerFirstAndUnknownFlagsAreRefused) {
  constexpr std::array<std::string_view, 2> kKnown = {"--install", "--console"};
  struct Case {
    std::vector<std::string> args;
    FlagAnswer answer;
    std::string unknown;
  };
  for (const auto& c : std::vector<Case>{
           {{}, FlagAnswer::run, ""},
           {{"--install"}, FlagAnswer::run, ""},
           // Words are the program's own (a link, a file), whatever they hold.
           {{"corvane-link://open/store/", "x--help"}, FlagAnswer::run, ""},
           {{"--install", "--help"}, FlagAnswer::help, ""},
           {{"-h"}, FlagAnswer::help, ""},
           {{"--version", "--bogus"}, FlagAnswer::version, ""},
           {{"-V"}, FlagAnswer::version, ""},
           // A known flag only as written: case, a single dash and an attached value all differ.
           {{"--INSTALL"}, FlagAnswer::unknown_flag, "--INSTALL"},
           {{"-install"}, FlagAnswer::unknown_flag, "-install"},
           {{"--install=1"}, FlagAnswer::unknown_flag, "--install=1"},
           {{"-"}, FlagAnswer::unknown_flag, "-"},
           {{"--bogus", "--help"}, FlagAnswer::unknown_flag, "--bogus"},
       }) {
    FlagCheck check = check_program_flags(c.args, kKnown);
    EXPECT_EQ(static_cast<int>(check.answer), static_cast<int>(c.answer)) << testing::PrintToString(c.args);
    EXPECT_EQ(check.unknown, c.unknown) << testing::PrintToString(c.args);
  }
  EXPECT_EQ(unknown_flag_text("--bogus", "Usage: x\n"), "error: unknown flag '--bogus'\n\nUsage: x\n");
}

}  // namespace
}  // namespace corvane
