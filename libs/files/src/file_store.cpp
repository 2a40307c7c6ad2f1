/*
 * Holds file helpers for a system where other processes may have the same files open, and text
 * helpers for paths. Writes and removals run under retry schedules that share their delays and
 * differ in the error codes they cover. read_text_prefix_sanitized reads a bounded start of a file
 * and cleans it of control characters.
 */
#include "files/file_store.h"

#include "base/redaction.h"
#include "base/utf8_check.h"
#include "platform/file_system.h"
#include "platform/os_error.h"

namespace corvane {

namespace {

platform::RetrySchedule schedule_for(std::vector<int> codes) {
  return platform::RetrySchedule{{kFileRetryDelays.begin(), kFileRetryDelays.end()}, std::move(codes)};
}

}  // namespace

// Unlike the sharing schedule, this one also retries access denied, which Windows can report when
// the file to be replaced is open elsewhere.
platform::RetrySchedule atomic_rename_retry_schedule() {
  return schedule_for({platform::os_error::kAccessDenied, platform::os_error::kSharingViolation,
                       platform::os_error::kLockViolation});
}

platform::RetrySchedule sharing_retry_schedule() {
  return schedule_for({platform::os_error::kSharingViolation, platform::os_error::kLockViolation});
}

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  platform::AtomicWriteOptions options;  // temporary name ".{name}.{pid}.{uuid}.partial"
  options.replace_retry = atomic_rename_retry_schedule();
  return platform::replace_file_atomically(target, bytes, options);
}

Status remove_file_with_retry(const std::filesystem::path& path) {
  return platform::retry_os_operation(sharing_retry_schedule(), [&]() -> Status {
    auto status = platform::remove_file(path);
    // Turned into success inside the retried operation, so a file that vanishes between two
    // attempts also counts as removed.
    if (!status && status.error().is_os(platform::os_error::kFileNotFound)) return {};
    return status;
  });
}

Result<std::optional<TextPrefix>> read_text_prefix_sanitized(const std::filesystem::path& path) {
  // The extra byte tells a file of exactly the limit, which is complete, from a longer one, which
  // is cut back to the limit and marked truncated.
  auto bytes = platform::read_file_prefix(path, kTextPrefixLimit + 1);
  if (!bytes) {
    if (bytes.error().is_os(platform::os_error::kFileNotFound)) return std::optional<TextPrefix>();
    return std::move(bytes).error();
  }
  TextPrefix prefix;
  prefix.truncated = bytes->size() > kTextPrefixLimit;
  if (prefix.truncated) bytes->resize(kTextPrefixLimit);
  // Checked before the cleaning, so the flag describes the file's own bytes.
  prefix.invalid_utf8 = utf8_error(*bytes).has_value();
  prefix.text = sanitize_control_characters(*bytes);
  return std::optional<TextPrefix>(std::move(prefix));
}

std::filesystem::path append_dotted_number(const std::filesystem::path& path, std::uint64_t number) {
  std::filesystem::path numbered = path;
  // Appends to the file name itself: "app.log" with 3 gives "app.log.3", where operator/ would
  // give an entry below "app.log".
  numbered += "." + std::to_string(number);
  return numbered;
}

// Makes a key for comparing paths as text, without asking the file system. "C:/Data/A.txt" and
// "\\?\c:\data\a.txt" both become "c:\data\a.txt". Case is folded for ASCII letters.
std::string normalize_windows_path(std::string_view path) {
  std::string key(path);
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
  // Runs after the slashes are turned, so a prefix written as "//?/" is removed too.
  if (key.rfind("\\\\?\\", 0) == 0) key.erase(0, 4);
  return ascii_lowercase(key);
}

}  // namespace corvane
