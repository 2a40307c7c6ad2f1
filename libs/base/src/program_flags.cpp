/*
 * Looks through a program's arguments for help, version and unknown flags, and turns the finding
 * into a ready reply, or into nothing when the program should run.
 */
#include "base/program_flags.h"

#include <algorithm>

namespace corvane {

FlagCheck check_program_flags(std::span<const std::string> args, std::span<const std::string_view> known) {
  // The first argument that decides wins: "--help --bogus" asks for help, while "--bogus --help"
  // reports an unknown flag.
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") return {FlagAnswer::help, {}};
    if (arg == "-V" || arg == "--version") return {FlagAnswer::version, {}};
    // Arguments without a leading dash are left for the program to judge.
    if (!arg.starts_with('-')) continue;
    // The match is exact, so a known "--port" does not cover "--port=80".
    if (std::find(known.begin(), known.end(), arg) == known.end()) return {FlagAnswer::unknown_flag, arg};
  }
  return {};
}

std::optional<FlagReply> reply_to_program_flags(std::span<const std::string> args,
                                                std::span<const std::string_view> known,
                                                std::string_view usage, std::string_view version_line) {
  const FlagCheck check = check_program_flags(args, known);
  switch (check.answer) {
    case FlagAnswer::run:
      return std::nullopt;
    case FlagAnswer::help:
      return FlagReply{0, false, std::string(usage)};
    case FlagAnswer::version:
      return FlagReply{0, false, std::string(version_line)};
    case FlagAnswer::unknown_flag:
      break;
  }
  return FlagReply{2, true, "error: unknown flag '" + check.unknown + "'\n\n" + std::string(usage)};
}

}  // namespace corvane
