// The tunnel supervisor as the control-pipe server uses it.
//
// One supervisor exists per helper process; the daemon creates it before it claims the control
// pipe and hands a shared reference to every client session. The supervisor owns the state
// record behind its state lock (held only for short, non-waiting bookkeeping, never across a
// wait), the lifecycle lock (held for the whole of every start, stop and pause) and the start
// queue (2 permits a start request holds while it waits for the lifecycle lock). Lock order:
// lifecycle lock, then state lock.
//
// Errors are one English text ("context: cause"), passed to the client unchanged.
//
// Threading: every awaitable runs on the helper's io_context; members marked "blocking" run
// on the blocking pool (the caller puts them there).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "helper_contracts/async_mutex.h"
#include "helper_contracts/helper_records.h"

namespace corvane::helper {

// What a pause takes out of the state record (see TunnelSupervisor::begin_pause).
struct PauseTakeover {
  ResolverMap recorded_resolvers;  // the recorded resolver plan, now removed from the state
  // From the current start request; absent when there is no request or the request has none.
  std::optional<std::string> dns_ip_range;
  std::optional<std::vector<std::string>> dns_resolver_domains;
};

// What "ziti_stats" copies from the state record, under the state lock.
struct TunnelStatsState {
  std::vector<std::string> services;  // ascending, each once
  bool router_connected = false;
  bool network_enabled = false;
  std::optional<bool> dns_healthy;
  bool dns_ready_flushed = false;
  std::optional<std::string> dns_ip_range;  // of the current start request
};

class TunnelSupervisor {
 public:
  virtual ~TunnelSupervisor() = default;

  // Held by every start, stop and pause; a non-waiting attempt on it yields `lifecycle_busy`.
  virtual AsyncMutex& lifecycle_lock() = 0;
  // The start queue: 2 permits.
  virtual PermitCounter& start_queue() = 0;

  // Under the state lock: when the restart count is above 0 and the supervisor is not marked
  // running, sets it to 0 and returns the previous count; otherwise nothing changes.
  virtual boost::asio::awaitable<std::optional<std::uint32_t>> reset_stale_restart_backoff() = 0;

  // Starts (or re-verifies) the tunnel with a validated request. The caller holds the
  // lifecycle lock for the whole call. The status snapshot after the start, or the error text.
  virtual boost::asio::awaitable<Result<SupervisorStatus>> start_tunnel(
      const TunnelStartRequest& request) = 0;

  // Waits for the lifecycle lock without a time limit, ends the tracked tunnel process, removes
  // the name-resolution rules the helper installed, runs the platform clean-up and releases the
  // lock. Success or the error text.
  virtual boost::asio::awaitable<Status> stop_tunnel_locked() = 0;

  // The status snapshot with its 18 fields; never fails.
  virtual boost::asio::awaitable<SupervisorStatus> collect_supervisor_status() = 0;

  // The first half of "ziti_pause", under the state lock, while the caller holds the lifecycle
  // lock: advances the lifecycle generation (saturating), clears `network_enabled`, discards
  // the readiness evidence as discard_readiness_evidence() does (without its running check)
  // and takes the recorded resolver plan out of the state (leaving none).
  virtual boost::asio::awaitable<PauseTakeover> begin_pause() = 0;

  // After a failed pause clean-up: puts the plan back as the recorded resolver plan.
  virtual boost::asio::awaitable<void> restore_resolver_plan(ResolverMap plan) = 0;

  // Blocking. Removes the helper's name-resolution rules for the plan, a leftover tunnel
  // adapter and the tunnel-interface DNS fallback. Success or the error text.
  virtual Status cleanup_stale_network_state(const ResolverMap& plan,
                                             const std::optional<std::string>& tunnel_ip) = 0;

  // "ziti_network_changed": under the state lock, when the supervisor is marked running and
  // `network_enabled` is set, `dns_healthy` and the data-plane health become unknown,
  // `dns_ready_flushed` and the further readiness flags false, the data-plane success count and
  // the probe times are cleared, and the probe generations advance (the native sample's only when
  // its in-flight mark is set; the DNS verification's always, so a verification already running
  // cannot report; the marks are cleared). Nothing is restarted.
  virtual boost::asio::awaitable<void> discard_readiness_evidence() = 0;

  // "ziti_stats": the fields it reports, copied under the state lock.
  virtual boost::asio::awaitable<TunnelStatsState> stats_state() = 0;
};

}  // namespace corvane::helper
