// Exclusive locks on lock files: LockFileEx on one byte far past the end of the file, so that the
// lock never stands in the way of someone reading the file (Windows byte-range locks are
// mandatory). Closing the handle (also by the process's death) gives the lock up.
#include "platform/file_lock.h"

#include <windows.h>

#include <thread>

#include "file_handles.h"
#include "platform/os_error.h"
#include "unique_handle.h"
#include "win32_error.h"

namespace corvane::platform {

namespace {

constexpr std::chrono::milliseconds kPoll{2};
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

OVERLAPPED lock_range() {
  OVERLAPPED range{};
  range.OffsetHigh = kLockOffsetHigh;
  return range;
}

}  // namespace

struct FileLock::State {
  win32::KernelHandle file;
  ~State() {
    if (!file) return;
    OVERLAPPED range = lock_range();
    ::UnlockFileEx(file.get(), 0, 1, 0, &range);
  }
};

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  auto file = win32::open_path(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!file) return std::move(file).error().context(path.string());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    OVERLAPPED range = lock_range();
    if (::LockFileEx(file->get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
      auto state = std::make_unique<State>();
      state->file = std::move(*file);
      return FileLock(std::move(state));
    }
    if (::GetLastError() != ERROR_LOCK_VIOLATION) return win32::last_win32_error(path.string());
    if (std::chrono::steady_clock::now() >= deadline) return make_os_error(os_error::kTimeout);
    std::this_thread::sleep_for(kPoll);
  }
}

FileLock::FileLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

}  // namespace corvane::platform
