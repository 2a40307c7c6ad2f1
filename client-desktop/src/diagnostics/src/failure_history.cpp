/*
 * Writes failure entries to a rotating log file in the app data directory. A categorised message
 * or a full diagnostics report is given a header, redacted, capped and passed to one writer that
 * holds a process-wide lock while it writes. Reports can also go through a background job:
 * request_failure_snapshot takes a permit, raises a pending count and starts the job, which lowers
 * the count once its write has ended. wait_pending_failure_snapshots blocks on that count.
 */
#include "diagnostics/failure_history.h"

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

#include "app/blocking.h"
#include "app/gate.h"
#include "app_context/app_context.h"
#include "base/poisonable_mutex.h"
#include "base/rfc3339.h"
#include "diagnostics/support_text.h"
#include "files/app_data_dir.h"
#include "files/logging.h"
#include "files/rotating_log_file.h"
#include "platform/file_system.h"

namespace corvane::client {
namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_client::diagnostics";
constexpr std::size_t kCategoryMaxChars = 64;

PoisonableMutex<>& history_lock() {
  // The object is never deleted, so a background job still running at process exit does not meet a
  // destroyed mutex.
  static auto* lock = new PoisonableMutex<>();
  return *lock;
}

std::shared_ptr<Gate>& snapshot_permit() {
  static auto* gate = new std::shared_ptr<Gate>(Gate::create());
  return *gate;
}

struct PendingSnapshots {
  std::mutex mutex;
  std::condition_variable zero;
  // Jobs accepted and not yet finished. Guarded by the mutex; the condition is notified when it
  // falls to 0.
  std::uint64_t count = 0;
};

PendingSnapshots& pending() {
  static auto* state = new PendingSnapshots();
  return *state;
}

std::string timestamp_now() {
  return format_rfc3339(UtcInstant::now(), Rfc3339Fraction::kAuto, Rfc3339Zone::kPlusZero);
}

std::string entry_head(std::string_view kind) {
  // The header is left open here: callers append their own fields and then the closing " =====".
  return "===== " + std::string(kind) + " " + timestamp_now() + " version=" + std::string(kAppVersion) +
         " platform=windows";
}

void snapshot_job(const NetworkDiagnosticsReport& report) {
  Status written = Error("snapshot writer failed");
  try {
    written = write_failure_snapshot(report);
  } catch (const std::exception& e) {
    written = Error(e.what());
  }
  if (!written) {
    log_warn(kLogTarget, "failed to persist connection failure snapshot",
             {text_field("error", written.error().message())});
  }
  PendingSnapshots& state = pending();
  std::lock_guard lock(state.mutex);
  // Reached after a failed write too; otherwise wait_pending_failure_snapshots would run to its
  // limit.
  if (state.count > 0) --state.count;
  if (state.count == 0) state.zero.notify_all();
}

}  // namespace

std::string clean_failure_category(std::string_view category) {
  std::string cleaned;
  for (char c : category) {
    // Spaces, line breaks and the bytes of non-ASCII characters fall outside this set, so a
    // category cannot split the header line. "dns/time out" becomes "dnstimeout", and "!!" leaves
    // nothing and becomes "client".
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) continue;
    cleaned.push_back(c);
    if (cleaned.size() == kCategoryMaxChars) break;
  }
  return cleaned.empty() ? std::string("client") : cleaned;
}

Status append_failure_history(std::string_view category, std::string_view message) {
  const std::string cleaned = clean_failure_category(category);
  const std::string cut = cap_diagnostic_text(message, kFailureMessageLimit);
  std::string entry = entry_head("CLIENT_FAILURE") + " category=" + cleaned + " =====\r\n" +
                      redact_support_text(cut) + "\r\n\r\n";
  // A second cap, now on the whole entry, because the header and the redaction change the length
  // of the text capped above.
  return write_failure_history_entry(cap_diagnostic_text(entry, kFailureEntryLimit));
}

Status write_failure_snapshot(const NetworkDiagnosticsReport& report) {
  std::string json;
  try {
    json = report_to_pretty_json(report);
  } catch (const std::exception& e) {
    json = std::string("{\"serialization_error\":\"") + e.what() + "\"}";
  }
  std::string entry = entry_head("FAILURE") + " =====\r\n" + redact_support_json(json) + "\r\n\r\n";
  return write_failure_history_entry(cap_diagnostic_text(entry, kFailureEntryLimit));
}

Status write_failure_history_entry(std::string_view entry) {
  // Held until the function returns, so entries written by different threads do not interleave
  // across the partial writes below.
  auto guard = history_lock().lock();
  if (!guard) return Error("故障历史写入锁异常");
  const std::filesystem::path path = app_data_dir_or_temp() / std::string(kFailureHistoryFileName);
  if (auto created = platform::create_dir_all(path.parent_path()); !created) {
    return Error("无法打开故障历史：" + created.error().message());
  }
  auto file = RotatingLogFile::open(path, kFailureHistoryMaxBytes, kFailureHistoryMaxFiles);
  if (!file) return Error("无法打开故障历史：" + file.error().message());
  std::size_t written = 0;
  while (written < entry.size()) {
    auto wrote = file->write(entry.substr(written));
    if (!wrote) return Error("无法写入故障历史：" + wrote.error().message());
    // A write of zero bytes would repeat this loop forever, so it counts as an error. Partial
    // writes are normal: 300 of 500 bytes written leaves the last 200 for the next round.
    if (*wrote == 0) return Error("无法写入故障历史：failed to write whole buffer");
    written += *wrote;
  }
  if (auto flushed = file->flush(); !flushed)
    return Error("无法持久化故障历史：" + flushed.error().message());
  return Status{};
}

void request_failure_snapshot(NetworkDiagnosticsReport report) {
  std::optional<Gate::Permit> permit = snapshot_permit()->try_acquire();
  if (!permit) {
    log_debug(kLogTarget, "failure snapshot writer already active; coalescing repeated failure evidence");
    return;
  }
  {
    // Counted before the job starts, so a wait that begins right after this call already sees it.
    // Requests turned away above are not counted.
    PendingSnapshots& state = pending();
    std::lock_guard lock(state.mutex);
    if (state.count < std::numeric_limits<std::uint64_t>::max()) ++state.count;
  }
  // The count is released inside the job, before the permit (released after the job), so a
  // waiter that sees zero also sees the entry on disk.
  (void)start_blocking_with<bool>(
      [report = std::move(report)] {
        snapshot_job(report);
        return true;
      },
      std::move(*permit));
}

bool wait_pending_failure_snapshots(std::chrono::milliseconds limit) {
  PendingSnapshots& state = pending();
  std::unique_lock lock(state.mutex);
  // Returns true at once when nothing is pending, and false if the limit passes first. The
  // predicate also covers spurious wake-ups.
  return state.zero.wait_for(lock, limit, [&state] { return state.count == 0; });
}

}  // namespace corvane::client
