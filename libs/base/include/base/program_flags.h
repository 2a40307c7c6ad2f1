// The command line of a program that takes a few fixed flags (the helper, the link bridge, the
// desktop client): "-h"/"--help" and "-V"/"--version" are answered at once, and a flag (an
// argument that begins with "-") the program does not take is an error, so that neither starts
// the program's work. Other arguments are the program's own business.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

enum class FlagAnswer { run, help, version, unknown_flag };

struct FlagCheck {
  FlagAnswer answer = FlagAnswer::run;
  std::string unknown;  // the flag, for unknown_flag
};

// `args` without the program's path. The first argument that decides wins: help, version or an
// unknown flag; otherwise `run`.
FlagCheck check_program_flags(std::span<const std::string> args, std::span<const std::string_view> known);

// What a program answers instead of running: the usage on standard output for help, its
// version line for version (both exit code 0), "error: unknown flag '<flag>'", a blank line and
// the usage on standard error for an unknown flag (exit code 2). Nothing when it is to run.
struct FlagReply {
  int exit_code = 0;
  bool to_standard_error = false;
  std::string text;
};
std::optional<FlagReply> reply_to_program_flags(std::span<const std::string> args,
                                                std::span<const std::string_view> known,
                                                std::string_view usage, std::string_view version_line);

}  // namespace corvane
