#include "platform/current_executable.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os_error.h"

namespace corvane::platform {

Result<std::filesystem::path> current_executable_path() {
  std::string buffer(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length < 0) return last_os_error();
  if (static_cast<std::size_t>(length) >= buffer.size()) return make_os_error(122);  // insufficient buffer
  buffer.resize(static_cast<std::size_t>(length));
  return std::filesystem::path(buffer);
}

}  // namespace corvane::platform
