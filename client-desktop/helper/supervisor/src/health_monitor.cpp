/*
 * Watches a running tunnel and restarts it when it stays unhealthy. Each round copies the state
 * under the state lock, checks the process and the network session with the lock released, then
 * takes the lock again and applies the result if the state still matches. Failures must persist
 * for a threshold before a restart; otherwise a periodic DNS verification may be started. A
 * restart waits, stops and starts the tunnel, and compares the lifecycle generation after each of
 * these waits so that a newer operation wins. The loop ends once no tunnel is wanted.
 */
#include "supervisor/health_monitor.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/scope_exit.h"
#include "files/logging.h"
#include "supervisor/async_pause.h"
#include "supervisor/native_status.h"
#include "supervisor/tunnel_watchdog.h"

namespace corvane::helper {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_helper::ziti_supervisor";
constexpr std::string_view kDefaultVerificationRange = "100.64.10.1/24";

std::optional<std::string> first_server(const SupervisorState& state) {
  if (state.resolvers.empty()) return std::nullopt;
  return state.resolvers.begin()->second;
}

// The fields down to request are copied from the state; the others are found without the lock. An
// absent probe means no outcome, which is not a failure.
struct HealthSample {
  std::optional<std::uint32_t> pid;
  Generation lifecycle = 0;
  bool network_enabled = false;
  bool router_connected = false;
  std::size_t services = 0;
  std::optional<std::string> dns_server;
  std::optional<TunnelStartRequest> request;
  bool alive = false;
  std::optional<NativeProbeOutcome> probe;
  std::optional<std::string> reason;
};

// A sample takes time to collect and may describe a tunnel that has since been replaced or
// reconfigured; a difference in any of these fields voids it. Services are compared by number
// alone.
bool health_sample_is_current(const SupervisorState& state, const HealthSample& sample) {
  return state.desired_running && state.pid == sample.pid && state.lifecycle_generation == sample.lifecycle &&
         state.network_enabled == sample.network_enabled &&
         state.router_connected == sample.router_connected &&
         state.intercepted_services.size() == sample.services && first_server(state) == sample.dns_server;
}

struct PendingRestart {
  TunnelStartRequest request;
  Generation generation = 0;
  std::chrono::milliseconds delay{0};
};

asio::awaitable<HealthSample> take_sample(ZitiSupervisor& supervisor) {
  HealthSample sample;
  {
    auto guard = co_await supervisor.state_lock().lock();
    const SupervisorState& state = supervisor.state();
    sample.pid = state.pid;
    sample.lifecycle = state.lifecycle_generation;
    sample.network_enabled = state.network_enabled;
    sample.router_connected = state.router_connected;
    sample.services = state.intercepted_services.size();
    sample.dns_server = first_server(state);
    sample.request = state.start_request;
  }
  // Runs after the guard is gone, because the state lock is never held across a wait.
  sample.alive = co_await supervisor.tracked_process_alive(sample.pid);
  if (sample.alive && sample.network_enabled && sample.dns_server)
    sample.probe = co_await probe_native_status(sample.pid, supervisor.dependencies().watch);
  if (!sample.alive) {
    sample.reason = "Ziti process is not alive";
  } else if (sample.network_enabled && !sample.dns_server) {
    sample.reason = "Windows managed DNS resolver is not installed";
  } else if (sample.network_enabled && sample.probe && sample.probe->successes == 0) {
    sample.reason = "Windows native Ziti session is unhealthy";
  }
  co_return sample;
}

// Applies the sample; a restart when the failure window reached its threshold.
asio::awaitable<std::optional<PendingRestart>> apply_sample(ZitiSupervisor& supervisor,
                                                            const HealthSample& sample, bool& current) {
  const WatchTimings& timings = supervisor.dependencies().watch;
  auto guard = co_await supervisor.state_lock().lock();
  SupervisorState& state = supervisor.state();
  const UnixSeconds now = unix_now();
  current = health_sample_is_current(state, sample);
  if (!current) {
    log_debug(kLogTarget, "discarding stale health-monitor sample",
              {display_field("observed_generation", sample.lifecycle),
               display_field("current_generation", state.lifecycle_generation)});
    co_return std::nullopt;
  }
  if (sample.probe) {
    state.data_plane_successes = sample.probe->successes;
    state.data_plane_healthy = sample.probe->successes != 0;
    state.last_native_sample = now;
  }
  // The DNS cause is added to this local copy and not to the sample, so the monitor loop, which
  // tests sample.reason, can still start the verification that may clear it.
  std::optional<std::string> reason = sample.reason;
  if (!reason && state.network_enabled && state.dns_verification_completed && !state.dns_ready_flushed &&
      !state.dns_verification_in_flight && state.last_dns_verification != 0)
    reason = "Windows system DNS integration is unhealthy";
  // Time that was not watched, as after system sleep or a clock change, must not count towards a
  // window. With the default 21 s, a last sample at 1000 and now at 1021 start both windows again;
  // 1020 does not.
  if (state.last_health_sample &&
      (now < *state.last_health_sample ||
       now - *state.last_health_sample >= static_cast<UnixSeconds>(timings.health_gap.count()))) {
    log_info(kLogTarget, "health sampling gap detected; rebasing recovery windows",
             {display_field("previous_sample", *state.last_health_sample), display_field("now", now)});
    state.failing_since.reset();
    state.healthy_since.reset();
    state.discard_dns_health();
  }
  state.last_health_sample = now;

  // data_plane_healthy may date from an earlier sample when this one had no probe, so healthy can
  // hold while a reason is set; both are tested below before the tunnel counts as stable.
  const bool healthy =
      sample.network_enabled && sample.alive && state.dns_ready_flushed && state.data_plane_healthy == true;
  if (healthy) state.healthy_once = true;
  if (healthy && !reason) {
    state.failing_since.reset();
    if (!state.healthy_since || *state.healthy_since > now) state.healthy_since = now;
    if (now - *state.healthy_since >= static_cast<UnixSeconds>(timings.stable_reset.count()) &&
        state.restarts != 0) {
      log_info(kLogTarget, "tunnel stable; resetting restart backoff",
               {display_field("previous_restarts", state.restarts)});
      state.restarts = 0;
    }
    co_return std::nullopt;
  }
  // Neither healthy nor failing, as while the network is not enabled: both windows close, so this
  // time counts for neither.
  if (!reason) {
    state.failing_since.reset();
    state.healthy_since.reset();
    co_return std::nullopt;
  }
  state.healthy_since.reset();
  if (!state.failing_since || *state.failing_since > now) {
    state.failing_since = now;
    co_return std::nullopt;
  }
  // By default a dead process is given 10 s, a tunnel that was healthy once 30 s, and one that
  // never was 165 s, which leaves room for a first connection. Failing since 100, the second case
  // restarts at 130, not at 129.
  const auto threshold = !sample.alive        ? timings.failure_dead
                         : state.healthy_once ? timings.failure_after_healthy
                                              : timings.failure_never_healthy;
  if (now - *state.failing_since < static_cast<UnixSeconds>(threshold.count())) co_return std::nullopt;
  std::optional<TunnelStartRequest> request = state.start_request ? state.start_request : sample.request;
  if (!request) co_return std::nullopt;
  state.last_error = *reason + "; restarting tunnel";
  // The delay is taken before the increment, as restart_backoff_delay expects: the first restart
  // uses index 0 and waits 1000 to 1250 ms by default. The count stops at its maximum instead of
  // wrapping back to short delays.
  PendingRestart restart{*request, sample.lifecycle, restart_backoff_delay(state.restarts, timings)};
  if (state.restarts != UINT32_MAX) ++state.restarts;
  co_return restart;
}

asio::awaitable<void> maybe_start_dns_verification(std::shared_ptr<ZitiSupervisor> supervisor,
                                                   const HealthSample& sample) {
  const WatchTimings& timings = supervisor->dependencies().watch;
  DnsVerifierStart start;
  {
    auto guard = co_await supervisor->state_lock().lock();
    SupervisorState& state = supervisor->state();
    if (!health_sample_is_current(state, sample)) co_return;
    const UnixSeconds now = unix_now();
    // By default the wait is 5 s until a verification has completed and 60 s afterwards: with the
    // last one at 1000, the next may then start at 1060. A last time of 0 or in the future does
    // not hold it back.
    const auto min_age = state.dns_verification_completed ? timings.dns_verification_min_age_completed
                                                          : timings.dns_verification_min_age;
    const bool old_enough = state.last_dns_verification == 0 || state.last_dns_verification > now ||
                            now - state.last_dns_verification >= static_cast<UnixSeconds>(min_age.count());
    if (!state.network_enabled || state.dns_verification_in_flight || !old_enough || !sample.dns_server)
      co_return;
    start.dns_ip_range = state.start_request && state.start_request->dns_ip_range
                             ? *state.start_request->dns_ip_range
                             : std::string(kDefaultVerificationRange);
    // Set before the lock is released, so a second caller sees the work in flight; the new number
    // travels with the request to tell this verification from older ones.
    state.dns_verification_generation = next_generation(state.dns_verification_generation);
    state.dns_verification_in_flight = true;
    start.pid = state.pid;
    start.lifecycle_generation = state.lifecycle_generation;
    start.verification_generation = state.dns_verification_generation;
    start.dns_server = *sample.dns_server;
  }
  log_debug("zet", "starting periodic Windows system DNS verification");
  supervisor->dependencies().dns->spawn_dns_verifier(supervisor, std::move(start));
}

asio::awaitable<void> health_restart(std::shared_ptr<ZitiSupervisor> supervisor, PendingRestart restart) {
  SupervisorState& state = supervisor->state();
  log_warn(kLogTarget, "health monitor restarting ZET after sustained network failure",
           {display_field("restart_delay", fmt::format("{}ms", restart.delay.count()))});
  co_await async_pause(restart.delay);
  {
    auto guard = co_await supervisor->state_lock().lock();
    if (!state.desired_running || state.lifecycle_generation != restart.generation) {
      log_info(kLogTarget, "health restart cancelled during backoff",
               {display_field("restart_generation", restart.generation),
                display_field("current_generation", state.lifecycle_generation)});
      co_return;
    }
  }
  Status stopped = co_await supervisor->stop_tunnel_locked();
  Generation attempt_generation = 0;
  {
    auto guard = co_await supervisor->state_lock().lock();
    // The stop is expected to raise the generation by one, so 7 must now be 8; 9 means another
    // operation came in between. At the maximum the sum would wrap, so that counts as superseded
    // too.
    const bool superseded =
        restart.generation == UINT64_MAX || state.lifecycle_generation != restart.generation + 1;
    if (!stopped) {
      const std::string& e = stopped.error().message();
      log_warn(kLogTarget, "health monitor stop failed; refusing to cross unclean lifecycle boundary: " + e);
      if (superseded) {
        log_info(kLogTarget, "discarding failed health restart after newer user operation",
                 {display_field("restart_generation", restart.generation),
                  display_field("current_generation", state.lifecycle_generation)});
      } else {
        // The tunnel is not started over a failed stop. The wish and the request are kept, so the
        // monitor's next rounds find them and can try again.
        state.desired_running = true;
        state.start_request = restart.request;
        state.last_error = "health monitor restart deferred until cleanup succeeds: " + e;
        log_info(kLogTarget, "preserved recovery intent for a later authoritative cleanup retry",
                 {display_field("restart_generation", restart.generation)});
      }
      co_return;
    }
    if (superseded) {
      log_info(kLogTarget, "health restart superseded by newer lifecycle operation",
               {display_field("restart_generation", restart.generation),
                display_field("current_generation", state.lifecycle_generation)});
      co_return;
    }
    // The check before the start needs desired_running and the monitor loop needs both, so they
    // are set again under the same lock that showed the restart to be still current.
    state.desired_running = true;
    state.start_request = restart.request;
    attempt_generation = state.lifecycle_generation;
  }
  co_await async_pause(supervisor->dependencies().watch.restart_pause);
  Result<SupervisorStatus> started = Error("");
  {
    // Lifecycle before state is the lock order. Starts and stops hold the lifecycle lock, so no
    // other one can slip in between this last check and start_tunnel, which needs its caller to
    // hold it.
    auto lifecycle = co_await supervisor->lifecycle_lock().lock();
    {
      auto guard = co_await supervisor->state_lock().lock();
      if (!state.desired_running || state.lifecycle_generation != attempt_generation) {
        log_info(kLogTarget, "health restart cancelled before start by newer user operation",
                 {display_field("restart_attempt_generation", attempt_generation),
                  display_field("current_generation", state.lifecycle_generation),
                  display_field("desired_running", state.desired_running)});
        co_return;
      }
    }
    started = co_await supervisor->start_tunnel(restart.request);
  }
  if (started) co_return;
  const std::string e = started.error().message();
  log_error(kLogTarget, "health monitor restart failed: " + e);
  auto guard = co_await supervisor->state_lock().lock();
  if (state.lifecycle_generation == attempt_generation && state.desired_running) {
    // A missing identity clears desired_running, which ends the monitor as well; other failures
    // keep the wish for a later round.
    if (record_identity_missing(state, e)) co_return;
    state.last_error = "health monitor restart failed: " + e;
    state.desired_running = true;
    state.start_request = restart.request;
  } else {
    log_info(kLogTarget, "discarding stale health restart failure after newer user operation",
             {display_field("restart_attempt_generation", attempt_generation),
              display_field("current_generation", state.lifecycle_generation),
              display_field("desired_running", state.desired_running)});
  }
}

asio::awaitable<void> run_health_monitor(std::shared_ptr<ZitiSupervisor> supervisor) {
  const WatchTimings& timings = supervisor->dependencies().watch;
  bool released = false;
  // Frees the slot when the coroutine ends by an exception or is destroyed. Once released is set
  // it must leave the counter alone, which may by then belong to a new monitor.
  ScopeExit counted([&count = supervisor->health_monitor_count, &released] {
    if (!released) count.store(0);
  });
  co_await async_pause(timings.health_pause);
  for (;;) {
    {
      auto guard = co_await supervisor->state_lock().lock();
      const SupervisorState& state = supervisor->state();
      if (!state.desired_running || !state.start_request) {
        guard.unlock();
        // A start that came just before this store found the slot taken and spawned no monitor, so
        // the state is read once more after it and a new one is spawned if a tunnel is wanted. If
        // both sides spawn, the exchange in spawn_health_monitor lets one through.
        supervisor->health_monitor_count.store(0);
        released = true;
        auto again = co_await supervisor->state_lock().lock();
        if (supervisor->state().desired_running && supervisor->state().start_request) {
          log_info(kLogTarget, "health monitor lifecycle changed during exit; rearming singleton");
          again.unlock();
          spawn_health_monitor(supervisor);
        }
        co_return;
      }
    }
    HealthSample sample = co_await take_sample(*supervisor);
    bool current = false;
    std::optional<PendingRestart> restart = co_await apply_sample(*supervisor, sample, current);
    if (current && !sample.reason && !restart) co_await maybe_start_dns_verification(supervisor, sample);
    if (restart) co_await health_restart(supervisor, std::move(*restart));
    co_await async_pause(timings.health_pause);
  }
}

}  // namespace

void spawn_health_monitor(std::shared_ptr<ZitiSupervisor> supervisor) {
  std::uint32_t expected = 0;
  if (!supervisor->health_monitor_count.compare_exchange_strong(expected, 1)) return;
  // Copied first, since the next line moves supervisor away.
  auto executor = supervisor->dependencies().runtime.io;
  asio::co_spawn(executor, run_health_monitor(std::move(supervisor)), asio::detached);
}

}  // namespace corvane::helper
