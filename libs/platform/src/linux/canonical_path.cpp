#include "platform/canonical_path.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <memory>

#include "platform/os_error.h"

namespace corvane::platform {

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) {
    // Here ELOOP can only mean too many links in a row (elsewhere it is a link refused: 1920).
    if (errno == ELOOP) return make_os_error(os_error::kCantResolveFilename);
    return last_os_error();
  }
  return std::filesystem::path(resolved.get());
}

}  // namespace corvane::platform
