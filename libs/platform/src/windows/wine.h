// Whether this Windows program runs under wine, and which wine.
//
// Only for what wine cannot show (it does not enforce access-control lists, ignores
// FILE_FLAG_FIRST_PIPE_INSTANCE and runs services as the calling user): tests of those promises
// skip under wine with that reason (platform/testing/wine.h). Product code branches on it only
// here in the platform layer, where a documented gap of wine would otherwise make a feature
// unusable there (docs/windows-build.md lists each): the service manager's failure-actions flag.
#pragma once

#include <optional>
#include <string>

namespace corvane::platform::win32 {

// wine's version ("8.0") from ntdll's wine_get_version, or nothing on Windows.
const std::optional<std::string>& wine_version();

}  // namespace corvane::platform::win32

namespace corvane::platform {

// Whether wine_version() has a value; tests reach it through platform/testing/wine.h.
bool running_under_wine();

}  // namespace corvane::platform
