#include "platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/os_error.h"

namespace corvane::platform {

struct FileLock::State {
  int fd = -1;
  ~State() {
    if (fd >= 0) ::close(fd);  // closing the description drops its lock
  }
};

namespace {

// Open-file-description locks: owned by this open, so two opens in one process also exclude
// each other, unlike classic per-process record locks.
Result<bool> try_lock_whole(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    return last_os_error();
  }
  return true;
}

}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds poll_interval) {
  auto state = std::make_unique<State>();
  state->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (state->fd < 0) return last_os_error().context(path.string());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    CORVANE_TRY(const bool locked, try_lock_whole(state->fd));
    if (locked) return FileLock(std::move(state));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return make_os_error(os_error::kTimeout).context(path.string());
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll_interval, deadline - now));
  }
}

FileLock::FileLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

}  // namespace corvane::platform
