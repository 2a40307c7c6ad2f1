/*
 * Finds the running program's path by reading the link /proc/self/exe and turns a failure's errno
 * value into an OS error.
 */
#include <cerrno>
#include <system_error>

#include "platform/os_error.h"
#include "platform/process.h"

namespace corvane::platform {

Result<std::filesystem::path> current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return os_error_from_errno(error.value());
  return path;
}

}  // namespace corvane::platform
