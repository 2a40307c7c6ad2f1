// The command line of a program that takes a few fixed flags (the helper, the link bridge, the
// desktop client): "-h"/"--help" and "-V"/"--version" are answered at once, and a flag (an
// argument that begins with "-") the program does not take is an error, so that neither starts
// the program's work. Other arguments are the program's own business.
#pragma once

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

// The error text of an unknown flag: "error: unknown flag '<flag>'", a blank line, the usage.
std::string unknown_flag_text(std::string_view flag, std::string_view usage);

}  // namespace corvane
