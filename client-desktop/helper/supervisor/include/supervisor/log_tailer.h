// The tunnel log tailer: finds the tunnel program's log in "logs\service" beside its executable,
// catches up on what the process wrote since it started (timestamped lines, each text once),
// then follows the file as it grows, across rotation to a newer file and across truncation, and
// hands every line to the line interpreter. It ends when its process is no longer the tracked
// one, or when no log appears within the discovery time-out.
//
// All file work runs on the blocking pool under one process-wide gate taken without waiting; a
// busy gate or a late operation makes a cycle read nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_system.h"
#include "supervisor/ziti_supervisor.h"

namespace corvane::helper {

struct TunnelerLogCandidate {
  std::string name;
  std::chrono::system_clock::time_point modified;
  bool has_suffix = false;
};

// A regular file named "ziti-tunneler.log…" (case counts).
std::optional<TunnelerLogCandidate> match_tunneler_log_entry(const platform::DirectoryEntry& entry,
                                                             std::chrono::system_clock::time_point modified);

// The log to follow: a suffixed name beats the bare one, then the greatest name (bytes), then the
// latest write.
std::optional<std::filesystem::path> find_tunneler_log(const std::filesystem::path& folder);

// find_tunneler_log under the gate, bounded by `limit`; nothing when the gate is busy or late.
boost::asio::awaitable<std::optional<std::filesystem::path>> scan_tunneler_logs_bounded(
    boost::asio::thread_pool& pool, std::filesystem::path folder, std::chrono::milliseconds limit);

// Whether the catch-up read may use a log line: "[<RFC 3339 date-time>]…" not earlier than
// `threshold`.
bool catch_up_line_usable(std::string_view line, std::chrono::system_clock::time_point threshold);

// Starts the tailer for the tunnel program at `zet_bin`; nothing when the path has no parent.
void spawn_tunneler_log_tailer(std::shared_ptr<ZitiSupervisor> supervisor, const std::string& zet_bin,
                               ObserverIdentity observer);

}  // namespace corvane::helper
