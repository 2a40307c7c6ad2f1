// The helper's one tunnel supervisor: starts the tunnel program with the managed identity and
// DNS range, stops it, and keeps the state record that status replies report.
//
// Locks: the lifecycle lock is held for the whole of every start and stop (by the caller of
// start_tunnel and stop_tunnel, by stop_tunnel_locked itself); the state lock only for short
// bookkeeping, never across a wait, a blocking job or a child-process operation. Lock order:
// lifecycle, then state. Code that re-takes the state lock after a wait re-checks `pid` and
// `lifecycle_generation` before acting on what it knew.
//
// Observer tasks (output readers, log tailer, event subscriber, watchdog, health monitor) are
// started through TunnelObservers with the process id and lifecycle generation they serve; they
// act only while both are current.
//
// Threading: every awaitable runs on the helper's io_context; blocking work goes to the runtime's
// blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "helper_contracts/async_mutex.h"
#include "helper_contracts/blocking_work.h"
#include "helper_contracts/dns_policy.h"
#include "helper_contracts/tunnel_supervisor.h"
#include "supervisor/orphan_cleanup.h"
#include "supervisor/supervisor_state.h"
#include "supervisor/tunnel_dns.h"
#include "supervisor/watch_timings.h"

namespace corvane::helper {

class ZitiSupervisor;

// The process id and lifecycle generation a per-process task was started for (its launch's
// generation; see SupervisorState::observer_generation).
struct ObserverIdentity {
  std::optional<std::uint32_t> pid;
  Generation lifecycle_generation = 0;
};

// Where the per-process tasks are started. Each task increments its counter on the supervisor
// when spawned and decrements it when it ends.
class TunnelObservers {
 public:
  virtual ~TunnelObservers() = default;
  // One reader per output stream ("stdout", "stderr"); the pipe moves to the reader.
  virtual void spawn_output_reader(std::shared_ptr<ZitiSupervisor> supervisor, platform::PipeEnd pipe,
                                   std::string source, ObserverIdentity identity) = 0;
  // Follows the tunnel log in "logs\service" beside `zet_bin`.
  virtual void spawn_log_tailer(std::shared_ptr<ZitiSupervisor> supervisor, std::string zet_bin,
                                ObserverIdentity identity) = 0;
  virtual void spawn_event_subscriber(std::shared_ptr<ZitiSupervisor> supervisor,
                                      ObserverIdentity identity) = 0;
  virtual void spawn_watchdog(std::shared_ptr<ZitiSupervisor> supervisor, ObserverIdentity identity) = 0;
  // Starts one only when none runs.
  virtual void spawn_health_monitor(std::shared_ptr<ZitiSupervisor> supervisor) = 0;
};

// The helper's observers: output readers, log tailer, event subscriber, watchdog and health
// monitor (supervisor/tunnel_observers.cpp).
std::shared_ptr<TunnelObservers> tunnel_observers();

struct SupervisorTimings {
  std::chrono::milliseconds preflight_gate_wait{250};
  std::chrono::milliseconds preflight_limit{3000};
  std::chrono::milliseconds prestart_gate_wait{2000};
  std::chrono::milliseconds prestart_limit{5000};
  std::chrono::milliseconds adapter_removal_pause{200};
  std::chrono::milliseconds exit_wait{1500};
  std::chrono::milliseconds exit_poll{75};
  std::chrono::milliseconds kill_settle{150};
  std::chrono::milliseconds liveness_gate_wait{250};
  std::chrono::milliseconds liveness_limit{2000};
  OrphanCleanupLimits orphan{};
};

struct SupervisorDependencies {
  HelperRuntime runtime;
  std::shared_ptr<DnsPolicy> dns_policy;
  std::shared_ptr<TunnelDnsOperations> dns;
  std::shared_ptr<TunnelObservers> observers = tunnel_observers();
  SupervisorTimings timings{};
  WatchTimings watch{};
  // The DNS health sample's probe of the tunnel's own DNS server; without one no sample has an
  // outcome.
  DnsServerProbe probe_dns_server{};
  // How the stop ends the tracked process (tests wrap it).
  std::function<Status(std::uint32_t)> terminate_tracked;
};

class ZitiSupervisor final : public TunnelSupervisor, public std::enable_shared_from_this<ZitiSupervisor> {
 public:
  // A supervisor with every field at its initial value; starts no task, touches nothing.
  static std::shared_ptr<ZitiSupervisor> create(SupervisorDependencies dependencies);

  // TunnelSupervisor
  AsyncMutex& lifecycle_lock() override { return lifecycle_lock_; }
  PermitCounter& start_queue() override { return start_queue_; }
  boost::asio::awaitable<std::optional<std::uint32_t>> reset_stale_restart_backoff() override;
  boost::asio::awaitable<Result<SupervisorStatus>> start_tunnel(const TunnelStartRequest& request) override;
  boost::asio::awaitable<Status> stop_tunnel_locked() override;
  boost::asio::awaitable<SupervisorStatus> collect_supervisor_status() override;
  boost::asio::awaitable<PauseTakeover> begin_pause() override;
  boost::asio::awaitable<void> restore_resolver_plan(ResolverMap plan) override;
  Status cleanup_stale_network_state(const ResolverMap& plan,
                                     const std::optional<std::string>& tunnel_ip) override;
  boost::asio::awaitable<void> discard_readiness_evidence() override;
  boost::asio::awaitable<TunnelStatsState> stats_state() override;

  // Ends the tracked lifecycle; the caller holds the lifecycle lock.
  boost::asio::awaitable<Status> stop_tunnel();
  // Bounded: whether `pid` still runs the managed tunnel program; a check that cannot be made in
  // time counts a present pid as alive and an absent one as gone.
  boost::asio::awaitable<bool> tracked_process_alive(std::optional<std::uint32_t> pid);
  // Removes the identity copy an ended tunnel process was given (tunnel_identity_copy.h), on the
  // blocking pool; a copy that cannot be removed is logged and left to the helper's next start.
  boost::asio::awaitable<void> discard_identity_copy(std::filesystem::path copy);

  // For observer tasks: the state record, to be touched only while holding state_lock().
  AsyncMutex& state_lock() { return state_lock_; }
  SupervisorState& state() { return state_; }
  const SupervisorDependencies& dependencies() const { return deps_; }

  std::atomic<std::uint32_t> watchdog_count{0};
  std::atomic<std::uint32_t> health_monitor_count{0};
  std::atomic<std::uint32_t> log_tailer_count{0};
  std::atomic<std::uint32_t> event_subscriber_count{0};

 private:
  struct Private {};

 public:
  ZitiSupervisor(Private, SupervisorDependencies dependencies);

 private:
  struct LaunchPlan;
  boost::asio::awaitable<StartPreflight> run_preflight_job(const TunnelStartRequest& request,
                                                           std::optional<std::uint32_t> pid, Status& failure);
  boost::asio::awaitable<Result<SupervisorStatus>> launch(AsyncMutex::Guard& state_guard,
                                                          const TunnelStartRequest& request,
                                                          const StartPreflight& preflight);
  boost::asio::awaitable<Result<SupervisorStatus>> continue_idempotent(AsyncMutex::Guard& state_guard);
  // On the blocking pool: the request's identity path is still the one accepted and still lies
  // in the requester's profile (helper_contracts/identity_path.h); the refusal text otherwise.
  boost::asio::awaitable<Status> check_identity_binding(const TunnelStartRequest& request);
  boost::asio::awaitable<Status> prestart_cleanup(std::optional<std::string> tunnel_address);
  // Installs one rule per domain to `server` with the state lock released around the blocking
  // work; afterwards `resolvers` holds the plan, or the union with the previous rules when the
  // installation failed (whose error is returned).
  boost::asio::awaitable<Status> install_resolvers(AsyncMutex::Guard& state_guard,
                                                   const std::vector<std::string>& domains,
                                                   const std::string& server);
  void spawn_dns_verifier(const std::string& server, const std::string& range);

  SupervisorDependencies deps_;
  AsyncMutex state_lock_;
  SupervisorState state_;
  AsyncMutex lifecycle_lock_;
  PermitCounter start_queue_{2};
};

// The process-wide gates of the start preflight and the liveness check.
AsyncMutex& start_preflight_gate();
AsyncMutex& liveness_probe_gate();

}  // namespace corvane::helper
