// The final form of a path: absolute, every symbolic link resolved, no "." or ".." left, as the
// file system reports it. The path must exist.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace corvane::platform {

// The canonical path. Errors carry their Windows number (2 when a component is missing, 5 when
// access is refused, 1920 for a link loop).
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

}  // namespace corvane::platform
