#include "platform/file_read_at.h"

#include <unistd.h>

#include <cerrno>

#include "file_faults_check.h"
#include "platform/os_error.h"

namespace corvane::platform {

Result<std::size_t> read_at(File& file, std::uint64_t offset, std::span<char> buffer) {
  if (!file.is_open()) return make_os_error(os_error::kInvalidHandle);
  if (auto e = detail::injected_file_fault(FileOp::read, file.path().string())) return *e;
  for (;;) {
    const ssize_t n = ::pread(file.native_handle(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) {
      // pread keeps the position; Windows moves it past what was read, and so does this.
      if (::lseek(file.native_handle(), static_cast<off_t>(offset + static_cast<std::uint64_t>(n)),
                  SEEK_SET) < 0) {
        return last_os_error();
      }
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return last_os_error();
  }
}

}  // namespace corvane::platform
