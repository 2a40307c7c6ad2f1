// Paths are bytes here: UTF-8 texts name them unchanged.
#include "platform/path_text.h"

#include "base/utf8.h"

namespace corvane::platform {

// This version has no failing case and does not check the text; the Result matches the declared
// interface.
Result<std::filesystem::path> path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

Result<std::string> path_to_utf8(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return Error("path is not valid UTF-8");
  return path.native();
}

// Unlike path_to_utf8 it does not fail on invalid bytes, so its text may no longer name the same
// file.
std::string path_text(const std::filesystem::path& path) {
  return to_valid_utf8(path.native());
}

bool is_absolute_path(const std::filesystem::path& path) {
  return path.is_absolute();
}

}  // namespace corvane::platform
