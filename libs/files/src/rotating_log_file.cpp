/*
 * Keeps a log file within a size limit and moves full files to numbered names, ".1" being the
 * newest. RotatingLogFile::write decides from bytes_written_ whether to rotate first, so each
 * opening takes that count from the file again. A rotation closes the file, shifts the generations
 * and opens a new one. SharedLogFile puts a lock around this for several threads, and its
 * write_all repeats partial writes.
 */
#include "files/rotating_log_file.h"

#include <algorithm>
#include <limits>

#include "files/file_store.h"

namespace corvane {

namespace {

// Stops at the maximum instead of wrapping, so that a huge sum still compares as above the limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// A rename of one generation onto the next, retried on sharing and lock violations.
Status rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to) {
  return platform::retry_os_operation(sharing_retry_schedule(),
                                      [&] { return platform::rename_file(from, to); });
}

}  // namespace

Result<RotatingLogFile> RotatingLogFile::open(const std::filesystem::path& path, std::uint64_t max_bytes,
                                              std::uint64_t max_files) {
  RotatingLogFile log;
  auto meta = platform::file_metadata(path);
  // A file whose metadata cannot be had, such as one not yet created, counts as empty.
  const std::uint64_t size = meta ? meta->size : 0;
  log.path_ = path;
  log.bytes_written_ = size;
  log.max_bytes_ = max_bytes;
  log.max_files_ = max_files;
  // A log left full by an earlier run is moved aside at once. Otherwise the new run appends to it.
  if (size >= max_bytes) {
    CORVANE_TRY_STATUS(log.rotate_log_files());
  } else {
    CORVANE_TRY_STATUS(log.open_log_file());
  }
  return log;
}

Status RotatingLogFile::flush() {
  if (!file_.is_open()) return Error("log file is not open");
  return file_.flush();
}

Status RotatingLogFile::open_log_file() {
  // Never through a link: the helper writes its log with full rights in a folder whose entries
  // it checks, and a planted link must not make it write elsewhere.
  platform::OpenOptions options = platform::OpenOptions::for_append();
  options.follow_links = false;
  CORVANE_TRY(platform::File file, platform::File::open(path_, options));
  auto meta = file.metadata();
  // Assigned after a successful open, so a failed one does not replace file_.
  file_ = std::move(file);
  bytes_written_ = meta ? meta->size : 0;
  return {};
}

Status RotatingLogFile::move_generations() {
  // With no generations to keep, the full log is simply deleted.
  if (max_files_ == 0) return remove_file_with_retry(path_);
  // Empties the last slot, so that each rename below finds its destination free.
  CORVANE_TRY_STATUS(remove_file_with_retry(append_dotted_number(path_, max_files_)));
  // Runs from the oldest down. With max_files_ of 3, ".3" is removed, ".2" becomes ".3", ".1"
  // becomes ".2", and then the active file becomes ".1". Going upward would move a file onto one
  // not yet shifted. Missing generations are skipped.
  for (std::uint64_t k = max_files_; k >= 2; --k) {
    const auto older = append_dotted_number(path_, k - 1);
    if (platform::path_exists(older)) {
      CORVANE_TRY_STATUS(rename_with_retry(older, append_dotted_number(path_, k)));
    }
  }
  if (platform::path_exists(path_)) {
    CORVANE_TRY_STATUS(rename_with_retry(path_, append_dotted_number(path_, 1)));
  }
  return {};
}

// The file is closed before it is moved, because Windows can refuse to rename a file that is still
// open.
Status RotatingLogFile::rotate_log_files() {
  (void)file_.close();
  if (auto moved = move_generations(); !moved) {
    return reopen_after_failed_rotation(std::move(moved).error());
  }
  bytes_written_ = 0;
  return open_log_file();
}

// Reopens the active log so that later writes can go on, yet still returns the rotation error. If
// reopening fails too, the message holds both errors and the code is that of the reopening.
Error RotatingLogFile::reopen_after_failed_rotation(Error rotation_error) {
  auto reopened = open_log_file();
  if (reopened) return rotation_error;
  const Error& reopen_error = reopened.error();
  return Error("log rotation failed (" + rotation_error.message() + "); reopening active log also failed (" +
                   reopen_error.message() + ")",
               reopen_error.os_code());
}

// May write less than it is given and returns the count, so callers have to repeat for the rest as
// write_all does.
Result<std::size_t> RotatingLogFile::write(std::string_view bytes) {
  // An entry that does not fit goes whole into a new file: with a limit of 100 and 90 bytes
  // written, 20 more cause a rotation. An empty file is left in place, since rotating would gain
  // no room. An entry of 250 bytes is thus spread by write_all over three files as 100, 100 and
  // 50.
  if (bytes_written_ != 0 && saturating_add(bytes_written_, bytes.size()) > max_bytes_) {
    CORVANE_TRY_STATUS(rotate_log_files());
  }
  if (bytes_written_ >= max_bytes_ && (bytes_written_ != 0 || max_bytes_ == 0)) {
    CORVANE_TRY_STATUS(rotate_log_files());
  }
  if (!file_.is_open()) return Error("log file is not open");
  const std::uint64_t room = bytes_written_ < max_bytes_ ? max_bytes_ - bytes_written_ : 0;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), room));
  CORVANE_TRY(const std::size_t written, file_.write(bytes.substr(0, take)));
  bytes_written_ = saturating_add(bytes_written_, written);
  return written;
}

Result<std::size_t> SharedLogFile::write(std::string_view bytes) {
  if (bytes.empty()) return std::size_t{0};
  auto guard = file_.lock();
  // Unlike the child output buffer, a lock whose holder failed is not recovered here, and the
  // write is refused.
  if (!guard) return Error("log writer lock poisoned");
  return (*guard)->write(bytes);
}

Status SharedLogFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    CORVANE_TRY(const std::size_t n, write(bytes));
    // No progress has to be an error, or the loop would not end.
    if (n == 0) return Error("failed to write whole buffer");
    bytes.remove_prefix(n);
  }
  return {};
}

Result<std::shared_ptr<SharedLogFile>> open_rotating_log(const std::filesystem::path& path,
                                                         std::uint64_t max_bytes, std::uint64_t max_files) {
  CORVANE_TRY(RotatingLogFile file, RotatingLogFile::open(path, max_bytes, max_files));
  return std::make_shared<SharedLogFile>(std::move(file));
}

}  // namespace corvane
