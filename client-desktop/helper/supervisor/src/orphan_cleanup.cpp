/*
 * Terminates the tunnel processes that list_owned_tunnel_processes reports, then lists them again
 * until none but an excepted pid remains or the verify window ends. cleanup_orphan_zet_processes
 * blocks its thread, with sleeps between listings, so run_orphan_zet_cleanup hands it to a thread
 * pool through run_single_flight, using the gate from tunnel_cleanup_gate.
 */
#include "supervisor/orphan_cleanup.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "supervisor/single_flight.h"
#include "supervisor/tunnel_processes.h"

namespace corvane::helper {

namespace {

void spare(std::vector<std::uint32_t>& pids, std::optional<std::uint32_t> except_pid) {
  if (except_pid) pids.erase(std::remove(pids.begin(), pids.end(), *except_pid), pids.end());
}

Error cleanup_failed(const std::vector<std::string>& failures) {
  return Error(fmt::format("authoritative orphan ZET cleanup failed: {}", fmt::join(failures, "; ")));
}

}  // namespace

// The function-local static gives the whole process one gate, so callers that go through it
// contend for the same lock.
AsyncMutex& tunnel_cleanup_gate() {
  static AsyncMutex gate;
  return gate;
}

Status cleanup_orphan_zet_processes(std::optional<std::uint32_t> except_pid,
                                    const OrphanCleanupLimits& limits) {
  CORVANE_TRY(std::vector<std::uint32_t> pids, list_owned_tunnel_processes());
  spare(pids, except_pid);
  std::vector<std::string> failures;
  for (std::uint32_t pid : pids) {
    if (auto ended = terminate_owned_tunnel_process(pid); !ended)
      failures.push_back(fmt::format("pid {}: {}", pid, ended.error().message()));
  }
  // The window opens after the termination calls, so slow terminations do not use it up, and the
  // list is read again at least once even when the window is zero.
  const auto deadline = std::chrono::steady_clock::now() + limits.verify_window;
  for (;;) {
    CORVANE_TRY(std::vector<std::uint32_t> left, list_owned_tunnel_processes());
    spare(left, except_pid);
    if (left.empty()) {
      // A recorded termination error still fails the cleanup when no process is left.
      if (failures.empty()) return {};
      return cleanup_failed(failures);
    }
    if (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(limits.verify_poll);
      continue;
    }
    // Only the pids named in the message are capped; a single survivor is enough to fail the
    // cleanup.
    if (left.size() > kStillAlivePidsNamed) left.resize(kStillAlivePidsNamed);
    failures.push_back(
        fmt::format("ZET process(es) still alive after termination: {}", fmt::join(left, ",")));
    return cleanup_failed(failures);
  }
}

boost::asio::awaitable<Status> run_orphan_zet_cleanup(boost::asio::thread_pool& pool,
                                                      std::optional<std::uint32_t> except_pid,
                                                      const OrphanCleanupLimits& limits) {
  // Named before the co_await: GCC 12 destroys temporaries of a co_await expression twice.
  auto job = [except_pid, limits] { return cleanup_orphan_zet_processes(except_pid, limits); };
  SingleFlightTexts texts = single_flight_texts("orphan ZET cleanup", limits.work_limit);
  Status result = co_await run_single_flight(pool, tunnel_cleanup_gate(), limits.gate_wait, limits.work_limit,
                                             std::move(texts), std::move(job));
  co_return result;
}

}  // namespace corvane::helper
