/*
 * Wraps the lock from object_namespace behind the public lock type, passing on the path, the
 * timeout and the error code to use when time runs out. The held lock lives in the private state,
 * so it moves and ends with the wrapper.
 */
#include "platform/file_lock.h"

#include <optional>

#include "linux/object_namespace.h"
#include "platform/os_error.h"

namespace corvane::platform {

struct FileLock::State {
  std::optional<object_namespace::FileLock> lock;
};

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  auto lock = object_namespace::FileLock::acquire(path.string(), timeout, os_error::kTimeout);
  if (!lock) return std::move(lock).error().context(path.string());
  auto state = std::make_unique<State>();
  state->lock.emplace(std::move(*lock));
  return FileLock(std::move(state));
}

FileLock::FileLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

}  // namespace corvane::platform
