#include "base/program_flags.h"

#include <algorithm>

namespace corvane {

FlagCheck check_program_flags(std::span<const std::string> args, std::span<const std::string_view> known) {
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") return {FlagAnswer::help, {}};
    if (arg == "-V" || arg == "--version") return {FlagAnswer::version, {}};
    if (!arg.starts_with('-')) continue;
    if (std::find(known.begin(), known.end(), arg) == known.end()) return {FlagAnswer::unknown_flag, arg};
  }
  return {};
}

std::string unknown_flag_text(std::string_view flag, std::string_view usage) {
  std::string text = "error: unknown flag '";
  text += flag;
  text += "'\n\n";
  text += usage;
  return text;
}

}  // namespace corvane
