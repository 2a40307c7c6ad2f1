// Exclusive locks on files shared between processes (LockFileEx on a whole lock file).
//
// A lock file is created when missing and never removed by the lock. The lock belongs to the
// `FileLock` object: two objects exclude each other whether they live in one process or in two,
// and a process that dies gives its locks up at once. The file's content is not used.
//
// Windows: LockFileEx on one byte far past the end of the file (byte-range locks are mandatory
// there; this one never stands in the way of reading the file). Here: an open-file-description
// lock on the file.
//
// Blocking: acquire() sleeps the calling thread between attempts, bounded by its time-out.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "base/result.h"

namespace corvane::platform {

class FileLock {
 public:
  // Opens (creating it) `path` and waits at most `timeout` for the exclusive lock. Errors: 1460
  // (time-out) when another holder keeps it, the file's open error otherwise.
  static Result<FileLock> acquire(const std::filesystem::path& path, std::chrono::milliseconds timeout);

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  // Releases the lock and closes the file.
  ~FileLock();

  struct State;

 private:
  explicit FileLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::platform
