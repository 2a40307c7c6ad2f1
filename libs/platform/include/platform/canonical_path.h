// The final form of a path: absolute, every symbolic link resolved, no "." or ".." left, as the
// file system reports it. The path must exist.
//
// Windows: the path is opened for its attributes and the system asked for the final path of the
// handle (GetFinalPathNameByHandleW, normalised, drive-letter form), which begins with "\\?\"
// ("\\?\UNC\" on a network share) and is returned with that prefix. Here: realpath(3).
#pragma once

#include <filesystem>

#include "base/result.h"

namespace corvane::platform {

// The canonical path. Errors carry their Windows number (2 when a component is missing, 5 when
// access is refused, 1921 for a chain of links that never ends, as Windows answers when it gives
// up following them).
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

}  // namespace corvane::platform
