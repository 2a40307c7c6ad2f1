// Small-file operations shared by the desktop client, the helper and the link bridge: atomic
// replace with retries, delete with retries, a sanitized read of a file's first bytes, numbered
// file names and the comparison key of Windows paths.
//
// All operations block; callers on the asynchronous runtime run them on its blocking pool.
// Failures are operating-system errors with Windows numbering (platform/os_error.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/retry.h"

namespace corvane {

// Waits before retry 1 to 5 of an operation that another process may block for a moment; a
// retrying call blocks for at most 775 ms of waiting plus its attempts.
inline constexpr std::array<std::chrono::milliseconds, 5> kFileRetryDelays = {
    std::chrono::milliseconds(25), std::chrono::milliseconds(50), std::chrono::milliseconds(100),
    std::chrono::milliseconds(200), std::chrono::milliseconds(400)};

// The final rename of an atomic write: retried on 5, 32 and 33.
platform::RetrySchedule atomic_rename_retry_schedule();
// Deletes and log rotation: retried on 32 and 33 only.
platform::RetrySchedule sharing_retry_schedule();

// Replaces the target whole or leaves it unchanged: a temporary sibling
// ".{name}.{pid}.{uuid}.partial" is created new, written, flushed and renamed over the target
// (the rename retried on the schedule above). A target without a file name fails with
// "file name is missing". On failure the temporary file is removed.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Deletes the file; a missing file is success. Sharing and lock violations (32, 33) are
// retried on the schedule; every other error (access denied included) is returned at once.
Status remove_file_with_retry(const std::filesystem::path& path);

inline constexpr std::size_t kTextPrefixLimit = 4096;

struct TextPrefix {
  std::string text;           // decoded (U+FFFD for bad bytes), control characters as blanks
  bool truncated = false;     // the file held more than 4096 bytes
  bool invalid_utf8 = false;  // the kept bytes were not valid UTF-8
  friend bool operator==(const TextPrefix&, const TextPrefix&) = default;
};

// The first 4096 bytes of a file as sanitized text; nothing when the file does not exist.
Result<std::optional<TextPrefix>> read_text_prefix_sanitized(const std::filesystem::path& path);

// The path's text followed by "." and the number ("desktop.log", 3 -> "desktop.log.3").
std::filesystem::path append_dotted_number(const std::filesystem::path& path, std::uint64_t number);

// The key under which two Windows path texts compare equal: "/" becomes "\", a leading
// verbatim prefix "\\?\" is removed, ASCII letters are lower-cased.
std::string normalize_windows_path(std::string_view path);

}  // namespace corvane
