// Internal: which addresses both systems' URL openers hand on.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::platform {

// Whether a file address's path names a folder of this machine that exists. The path is
// percent-decoded: "/C:/Users/li" or "/home/li" for "file:///…" and "file://localhost/…",
// "//server/share/…" for "file://server/share/…".
using LocalFolderCheck = bool (*)(const std::string& path);

// Success for an absolute address (a scheme of two or more characters, then ":") without white
// space, control characters or a double quote, which no address has; a file address only when
// it names a folder that exists. Error 87 otherwise, never repeating the text, which may carry
// secrets.
Status check_openable_address(std::string_view url, LocalFolderCheck is_local_folder);

}  // namespace corvane::platform
