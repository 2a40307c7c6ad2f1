/*
 * Reads a variable through get_env and treats an empty value, or one of only spaces, tabs and line
 * ends, as unset.
 */
#include "platform/environment.h"

namespace corvane::platform {

std::optional<std::string> get_env_non_blank(std::string_view name) {
  auto value = get_env(name);
  if (!value) return std::nullopt;
  if (value->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return value;
}

}  // namespace corvane::platform
