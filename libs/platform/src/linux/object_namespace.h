// The simulated machine's namespace of named kernel objects (pipes, mutexes).
//
// Windows keeps named pipes and named mutexes in a kernel namespace that lives as long as the
// objects in it. Here that namespace is a folder below /dev/shm (in memory, like the Windows
// one) named after CORVANE_PIPE_NAMESPACE, so that parallel tests (each with its own value) never
// meet:
//
//   /dev/shm/corvane-objects/<namespace>/pipe/<pipe name>/       one folder per pipe name
//   /dev/shm/corvane-objects/<namespace>/mutex/global/           Global\ mutexes
//   /dev/shm/corvane-objects/<namespace>/mutex/local-<uid>/      Local\ mutexes of one user
//
// Liveness is carried by open-file-description locks, which the kernel drops when their holder
// dies, so files a dead process left behind never count as live objects.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::platform::object_namespace {

// The folder of the current namespace (from CORVANE_PIPE_NAMESPACE, "default" when unset),
// created with mode 1777 along with its parents when missing, and checked.
Result<std::string> root();
// Where that folder is, without creating or checking anything.
std::string root_path();

// A file-name-safe, case-folded form of an object name: short names of safe characters stay
// readable; anything else becomes a readable prefix plus a digest, so distinct names never
// share a file.
std::string component(std::string_view name, bool fold_case);

// ASCII case-insensitive equality (Windows compares object and image names this way).
bool ascii_iequals(std::string_view a, std::string_view b);

// Makes `path` a folder with exactly `mode` (umask ignored); an existing folder is kept. A link in
// its place fails with 1920. A shared folder (`mode` with the sticky bit) that another account owns,
// or that others can write without the sticky bit, fails with 5.
Status ensure_dir(const std::string& path, mode_t mode);

// Takes an open-file-description lock on bytes [start, start+len) of `fd` without waiting.
// Returns true when taken, false when another description holds a conflicting lock.
Result<bool> try_lock(int fd, bool exclusive, off_t start, off_t len);
Status unlock(int fd, off_t start, off_t len);

// An exclusive lock on a lock file, held until destruction (or the holder's death).
class FileLock {
 public:
  // Waits at most `timeout` (polling); then fails with `timeout_error`.
  static Result<FileLock> acquire(const std::string& path, std::chrono::milliseconds timeout,
                                  int timeout_error);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// True when some open file description holds a lock that conflicts with an exclusive lock on
// the range (nothing is taken).
Result<bool> is_locked(int fd, off_t start, off_t len);

}  // namespace corvane::platform::object_namespace
