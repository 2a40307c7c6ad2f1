/*
 * Wraps the C library's process environment, copying each view first because those calls need
 * null-terminated strings.
 */
#include "platform/environment.h"

#include <cstdlib>
#include <string>

namespace corvane::platform {

std::optional<std::string> get_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // Null means unset; a variable set to nothing yields an empty string instead.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset_env(std::string_view name) {
  ::unsetenv(std::string(name).c_str());
}

}  // namespace corvane::platform
