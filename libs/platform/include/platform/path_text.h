// Paths and UTF-8 texts.
//
// The product keeps texts in UTF-8; Windows keeps paths in UTF-16. A path built from a
// std::string, or read back with string(), goes through the process's ANSI code page on Windows
// (and through no conversion at all here), so names outside ASCII are changed there. These
// convert through UTF-8 on both systems and are the only way texts and paths meet.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::platform {

// The path named by a UTF-8 text. Windows: invalid UTF-8 is an error ("invalid UTF-8 path").
// Here the bytes are taken as they are, as the system does.
Result<std::filesystem::path> path_from_utf8(std::string_view text);
// The same, for texts already checked (or made by the program): invalid UTF-8 gives U+FFFD.
std::filesystem::path utf8_path(std::string_view text);
// The path as UTF-8 text. Fails with "path is not valid UTF-8" (here) or "path is not valid
// UTF-16" (Windows: an unpaired surrogate).
Result<std::string> path_to_utf8(const std::filesystem::path& path);
// The same, with what cannot be converted replaced by U+FFFD: for texts that are only shown.
std::string path_text(const std::filesystem::path& path);

// Whether `path` names its place without the current folder or drive, by the system's rules.
// Windows: a drive's path ("C:\..."), a share's ("\\server\share..."), and the extended-length
// and device forms ("\\?\C:\...", "\\?\UNC\server\share...", "\\.\pipe\..."), with either
// separator; not "C:x" (relative to the drive's current folder) nor "\x" (to the current drive).
// std::filesystem::path::is_absolute() of mingw's C++ library takes only the first kind, so code
// that may see a canonical path (canonical_path gives the extended-length form) or a share asks
// this instead. Here: a path that starts with "/".
bool is_absolute_path(const std::filesystem::path& path);

}  // namespace corvane::platform
