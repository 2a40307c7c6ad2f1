// Paths are UTF-16 on Windows: UTF-8 texts are converted strictly, never through the ANSI code
// page.
#include "platform/path_text.h"

#include "path_roots.h"
#include "wide_text.h"

namespace corvane::platform {

Result<std::filesystem::path> path_from_utf8(std::string_view text) {
  auto wide = win32::to_wide(text);
  if (!wide) return Error("invalid UTF-8 path");
  return std::filesystem::path(std::move(*wide));
}

std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(win32::to_wide_lossy(text));
}

Result<std::string> path_to_utf8(const std::filesystem::path& path) {
  auto text = win32::to_utf8(path.native());
  if (!text) return Error("path is not valid UTF-16");
  return std::move(*text);
}

std::string path_text(const std::filesystem::path& path) {
  return win32::to_utf8_lossy(path.native());
}

bool is_absolute_path(const std::filesystem::path& path) {
  return win32::root_length(path.native()) > 0;
}

}  // namespace corvane::platform
