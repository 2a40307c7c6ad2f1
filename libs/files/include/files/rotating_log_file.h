// A size-limited log file with numbered older generations.
//
// The live file is the path itself; older files are "{path}.1" (newest) to "{path}.{max_files}"
// (oldest). A write that would pass the limit first rotates: the oldest generation is deleted,
// every other one moves one number up, the live file becomes ".1" and a new live file is
// opened. Deletes and renames of a rotation are retried on sharing and lock violations
// (file_store.h). A line that does not fit in a non-empty live file starts the next generation
// whole; only a buffer longer than max_bytes is spread over generations.
//
// RotatingLogFile is the record; SharedLogFile is the one lock around it that every writer of
// the process shares. Limits in use: "desktop.log" and "helper.log" 4 MiB with 3 generations,
// "failure-history.log" 512 KiB with 2.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "platform/file_system.h"

namespace corvane {

inline constexpr std::uint64_t kDesktopLogMaxBytes = 4194304;
inline constexpr std::uint64_t kDesktopLogMaxFiles = 3;
inline constexpr std::uint64_t kHelperLogMaxBytes = 4194304;
inline constexpr std::uint64_t kHelperLogMaxFiles = 3;
inline constexpr std::uint64_t kFailureHistoryMaxBytes = 524288;
inline constexpr std::uint64_t kFailureHistoryMaxFiles = 2;

class RotatingLogFile {
 public:
  RotatingLogFile() = default;

  // open_rotating_log: a file already at or above max_bytes is rotated before use. The caller
  // creates the folder first.
  static Result<RotatingLogFile> open(const std::filesystem::path& path, std::uint64_t max_bytes,
                                      std::uint64_t max_files);

  // One bounded write (steps of file_log_write after the lock): rotates when the buffer would
  // pass the limit, then writes at most the room left. Returns the bytes written.
  Result<std::size_t> write(std::string_view bytes);

  // Moves the generations up and opens a new live file; on failure reopens the live path.
  Status rotate_log_files();
  // (Re)opens the live file for appending and re-reads its size.
  Status open_log_file();
  // Flushes the live file's buffers to disk. Error "log file is not open" without one.
  Status flush();
  // The recovery after a failed rotation: the rotation error when the live file could be
  // reopened, else "log rotation failed ({}); reopening active log also failed ({})".
  Error reopen_after_failed_rotation(Error rotation_error);

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t bytes_written() const { return bytes_written_; }
  bool is_open() const { return file_.is_open(); }

 private:
  Status move_generations();

  platform::File file_;
  std::filesystem::path path_;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t max_bytes_ = 0;
  std::uint64_t max_files_ = 0;
};

// The log writer shared by all threads of the process.
class SharedLogFile {
 public:
  explicit SharedLogFile(RotatingLogFile file) : file_(std::move(file)) {}

  // file_log_write: 0 for an empty buffer (without locking); "log writer lock poisoned" when a
  // holder failed; "log file is not open" when an earlier recovery failed and no rotation was
  // due; otherwise the bytes written (possibly fewer than given).
  Result<std::size_t> write(std::string_view bytes);
  // Writes the whole buffer through repeated writes.
  Status write_all(std::string_view bytes);

 private:
  PoisonableMutex<RotatingLogFile> file_;
};

// Opens the log and wraps it for sharing.
Result<std::shared_ptr<SharedLogFile>> open_rotating_log(const std::filesystem::path& path,
                                                         std::uint64_t max_bytes, std::uint64_t max_files);

}  // namespace corvane
