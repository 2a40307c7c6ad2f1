/*
 * Checks how a program's arguments are sorted into run, help, version or unknown flag, and the
 * reply made from that: its text, exit code and output stream. The arguments are judged from left
 * to right, and the first that asks for help or the version, or is an unknown flag, decides.
 */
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
  // A known flag does not end the search, so "--install --help" still gives help. Order matters
  // for the rest: "--version --bogus" answers with the version, while "--bogus --help" is refused.
  // "x--help" does not start with a dash and counts as a word.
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
    // Compared as integers so that a failure prints readable numbers.
    EXPECT_EQ(static_cast<int>(check.answer), static_cast<int>(c.answer)) << testing::PrintToString(c.args);
    EXPECT_EQ(check.unknown, c.unknown) << testing::PrintToString(c.args);
  }

  const std::vector<std::string> unknown{"--bogus"};
  auto refused = reply_to_program_flags(unknown, kKnown, "Usage: x\n", "x 1.0\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exit_code, 2);
  EXPECT_TRUE(refused->to_standard_error);
  EXPECT_EQ(refused->text, "error: unknown flag '--bogus'\n\nUsage: x\n");
  const std::vector<std::string> version{"-V"};
  auto told = reply_to_program_flags(version, kKnown, "Usage: x\n", "x 1.0\n");
  ASSERT_TRUE(told);
  EXPECT_EQ(told->exit_code, 0);
  EXPECT_FALSE(told->to_standard_error);
  EXPECT_EQ(told->text, "x 1.0\n");
  // An empty reply means there is nothing to answer and the program goes on to run.
  EXPECT_FALSE(reply_to_program_flags(std::vector<std::string>{"--install"}, kKnown, "", ""));
}

}  // namespace
}  // namespace corvane
