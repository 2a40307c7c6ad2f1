// Process environment. Variables keep their Windows names (APPDATA, LOCALAPPDATA, COMPUTERNAME,
// ...) on every platform, so path rules work unchanged.
//
// Values are the system's bytes as they are: on Linux any bytes, on Windows the UTF-16 value as
// UTF-8, an unpaired surrogate encoded like any other code point (which is no valid UTF-8). So a
// caller that takes only valid Unicode checks with is_valid_utf8 on both systems, and set_env
// takes such a value back unchanged. Windows: GetEnvironmentVariableW / SetEnvironmentVariableW
// on the block children inherit; names ignore case there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// The variable's value, or nothing when it is not set. An empty value is returned as empty.
std::optional<std::string> get_env(std::string_view name);

// The variable's value when it is set and not blank after trimming white space.
std::optional<std::string> get_env_non_blank(std::string_view name);

void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

}  // namespace corvane::platform
