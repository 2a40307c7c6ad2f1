// The failure history: "failure-history.log" in the client's data folder (the temporary folder's
// "ai.corvane.vpn" when there is none), a rotating file of 512 KiB with two older generations,
// which support bundles collect. Two kinds of entries, each written whole (open, write, flush,
// close) under one process-wide lock, with CR LF line ends and every line redacted:
//
//   ===== CLIENT_FAILURE <UTC time> version=<app version> platform=windows category=<category> =====
//   <message>
//
//   ===== FAILURE <UTC time> version=<app version> platform=windows =====
//   <the diagnosis report as indented JSON>
//
// Callers from other areas (the interface's record_client_failure, the model proxy's listener
// supervision, the revoke watcher, logout and the connect flow) call `append_failure_history`;
// it blocks, so asynchronous code runs it on the blocking pool.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "diagnostics/diagnosis_report.h"

namespace corvane::client {

inline constexpr std::string_view kFailureHistoryFileName = "failure-history.log";
inline constexpr std::size_t kFailureMessageLimit = 8192;
inline constexpr std::size_t kFailureEntryLimit = 131072;

// ASCII letters, digits, "-" and "_" only, at most 64 of them; "client" when none remain.
std::string clean_failure_category(std::string_view category);

// Appends one client failure entry: the message cut to 8192 bytes, redacted line by line, the
// entry cut to 131072 bytes. Errors: "故障历史写入锁异常", "无法打开故障历史：{e}",
// "无法写入故障历史：{e}", "无法持久化故障历史：{e}". Blocking.
Status append_failure_history(std::string_view category, std::string_view message);

// Appends one connection-failure snapshot of the report. Same errors. Blocking.
Status write_failure_snapshot(const NetworkDiagnosticsReport& report);

// Appends a complete entry. Same errors. Blocking.
Status write_failure_history_entry(std::string_view entry);

// Writes the report as a snapshot on the blocking pool unless a snapshot is being written
// already (then the report is dropped); never waits.
void request_failure_snapshot(NetworkDiagnosticsReport report);

// True when no snapshot write is pending, at once or within the limit. Blocking.
bool wait_pending_failure_snapshots(std::chrono::milliseconds limit);

}  // namespace corvane::client
