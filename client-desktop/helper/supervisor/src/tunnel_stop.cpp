/*
 * Ends the tunnel process and takes its network settings off the machine. stop_tunnel marks the
 * tunnel as unwanted under the state lock, ends the process outside that lock, polls until the
 * liveness probe reports it gone or a deadline passes, sweeps leftover processes, and then cleans
 * up the network on the blocking pool. A failed step is noted and the later ones still run, so the
 * returned error can name several failures. The state keeps what is needed for a later stop to try
 * again. stop_tunnel takes only the state lock; stop_tunnel_locked puts the lifecycle lock around
 * it.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/logging.h"
#include "supervisor/async_pause.h"
#include "supervisor/network_cleanup.h"
#include "supervisor/tunnel_processes.h"
#include "supervisor/ziti_supervisor.h"

namespace corvane::helper {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_helper::ziti_supervisor";

// True only when no trace of a tunnel is left. process_cleanup_confirmed and resolvers count too,
// so a stop that could not end the processes, or that put resolvers back after a failed removal,
// is not skipped the next time.
bool nothing_to_stop(const SupervisorState& state) {
  return !state.pid && !state.desired_running && state.resolvers.empty() && !state.child &&
         state.process_cleanup_confirmed && !state.network_enabled && !state.dns_ready_flushed;
}

}  // namespace

// Answers by assumption when no probe result can be had in time: a known pid counts as alive, no
// pid counts as gone. The stop loop therefore keeps waiting for a known process instead of taking
// a slow probe for an exit.
asio::awaitable<bool> ZitiSupervisor::tracked_process_alive(std::optional<std::uint32_t> pid) {
  const bool fallback = pid.has_value();
  auto guard = co_await liveness_probe_gate().lock_for(deps_.timings.liveness_gate_wait);
  if (!guard) co_return fallback;
  // The gate's guard travels with the job, not with this coroutine. If the wait for the job runs
  // out, the gate stays shut until the probe itself has finished, so slow probes cannot pile up on
  // the blocking pool.
  auto permit = std::make_shared<AsyncMutex::Guard>(std::move(*guard));
  auto job = [permit, pid] {
    const bool alive = is_managed_tunnel_process_alive(pid);
    permit->unlock();
    return alive;
  };
  auto outcome = co_await run_blocking(*deps_.runtime.blocking, std::move(job), deps_.timings.liveness_limit);
  if (!outcome.done()) co_return fallback;
  co_return *outcome.value;
}

// Holding the lifecycle lock for the whole stop keeps the watchdog's respawn out, since that
// checks and starts under the same lock.
asio::awaitable<Status> ZitiSupervisor::stop_tunnel_locked() {
  auto lifecycle = co_await lifecycle_lock_.lock();
  Status stopped = co_await stop_tunnel();
  co_return stopped;
}

asio::awaitable<Status> ZitiSupervisor::stop_tunnel() {
  const SupervisorTimings& timings = deps_.timings;
  std::optional<std::uint32_t> tracked;
  {
    auto guard = co_await state_lock_.lock();
    if (nothing_to_stop(state_)) co_return Status{};
    // These changes must come before the kill. The watchdog wakes when the child ends, and with
    // desired_running false it does not schedule a respawn.
    state_.desired_running = false;
    state_.network_enabled = false;
    // A respawn already waiting out its backoff compares this number and gives up, even if a later
    // start has set desired_running again.
    state_.lifecycle_generation = saturating_increment(state_.lifecycle_generation);
    state_.dns_verification_generation = next_generation(state_.dns_verification_generation);
    state_.native_sample_generation = next_generation(state_.native_sample_generation);
    state_.dns_verification_in_flight = false;
    state_.dns_verification_completed = false;
    state_.native_sample_in_flight = false;
    state_.data_plane_healthy.reset();
    state_.last_dns_verification = 0;
    state_.data_plane_successes = 0;
    state_.last_native_sample = 0;
    tracked = state_.pid;
  }

  // A failed termination is only logged here. The polling below, the second attempt and the orphan
  // sweep still follow.
  if (tracked) {
    if (auto ended = deps_.terminate_tracked(*tracked); !ended) {
      log_warn(kLogTarget, "failed to terminate tracked ZET process",
               {display_field("pid", *tracked), text_field("error", ended.error().message())});
    }
  }
  const auto deadline = Clock::now() + timings.exit_wait;
  for (;;) {
    std::optional<std::uint32_t> current;
    {
      auto guard = co_await state_lock_.lock();
      // Read afresh on each turn, because the watchdog clears the pid once it has seen the child
      // end.
      current = state_.pid;
    }
    if (!co_await tracked_process_alive(current)) break;
    if (Clock::now() < deadline) {
      co_await async_pause(timings.exit_poll);
      continue;
    }
    log_warn(kLogTarget, "zet did not exit within 1.5s, sending SIGKILL",
             {tracked ? display_field("pid", *tracked) : text_field("pid", "none")});
    if (tracked) {
      if (auto ended = deps_.terminate_tracked(*tracked); !ended) {
        log_warn(kLogTarget, "second ZET termination attempt failed",
                 {display_field("pid", *tracked), text_field("error", ended.error().message())});
      }
    }
    // Nothing checks the process again after this pause; the orphan sweep that follows decides
    // whether the cleanup counts as confirmed.
    co_await async_pause(timings.kill_settle);
    break;
  }

  Status orphans = co_await run_orphan_zet_cleanup(*deps_.runtime.blocking, std::nullopt, timings.orphan);
  std::optional<std::filesystem::path> identity_copy;
  std::vector<std::string> failures;
  ResolverMap taken;
  ResolverMap plan;
  std::vector<std::string> domains;
  std::optional<std::string> tunnel_address;
  {
    auto guard = co_await state_lock_.lock();
    state_.process_cleanup_confirmed = orphans.ok();
    state_.pid.reset();
    state_.started_at.reset();
    state_.identity_path.reset();
    // Taken out under the lock so that either this stop or the watchdog gets the path, not both.
    // The deletion waits until the lock is released.
    identity_copy = std::exchange(state_.identity_copy, std::nullopt);
    state_.identity_modified.reset();
    state_.identity_sha256.reset();
    state_.intercepted_services.clear();
    state_.intercepted_hostnames.clear();
    state_.router_connected = false;
    state_.dns_ready_flushed = false;
    state_.discard_dns_health();
    state_.failing_since.reset();
    state_.healthy_since.reset();
    state_.last_health_sample.reset();
    std::optional<platform::ChildProcess> child = std::exchange(state_.child, std::nullopt);
    if (!orphans) failures.push_back("terminate Windows ZET processes: " + orphans.error().message());

    taken = std::exchange(state_.resolvers, {});
    const std::optional<TunnelStartRequest>& request = state_.start_request;
    // The recorded resolvers name the domains that were really set, so they win over the start
    // request, and that wins over the policy's defaults.
    if (!taken.empty()) {
      for (const auto& [domain, server] : taken) domains.push_back(domain);
    } else if (request && request->dns_resolver_domains) {
      domains = *request->dns_resolver_domains;
    } else {
      domains = deps_.dns_policy->default_dns_resolver_domains();
    }
    const std::string range = request && request->dns_ip_range ? *request->dns_ip_range : kDefaultDnsIpRange;
    // Worked out now, while the request is at hand, but used only if the removal below fails.
    plan = deps_.dns_policy->build_resolver_plan(taken, domains, range);
    if (request && request->dns_ip_range) {
      const std::string& text = *request->dns_ip_range;
      tunnel_address = canonical_ipv4(std::string_view(text).substr(0, text.find('/')));
    }
    if (!tunnel_address) tunnel_address = deps_.dns_policy->tunnel_ip_from_resolver_state(taken);
    // The child object is released with its handles on the blocking pool: it was ended above,
    // but reaping it may still wait.
    release_child_off_runtime(*deps_.runtime.blocking, std::move(child));
  }
  if (identity_copy) co_await discard_identity_copy(*identity_copy);

  auto dns = deps_.dns;
  // The job owns copies of all it needs. The true asks for removal of the adapter as well, unlike
  // the pause, which keeps it.
  auto cleanup_job = [dns, domains, tunnel_address] {
    return helper::cleanup_stale_network_state(*dns, domains, true, tunnel_address);
  };
  auto cleanup = co_await run_blocking(*deps_.runtime.blocking, std::move(cleanup_job));
  Status removal = cleanup.done() ? std::move(*cleanup.value)
                                  : Status(Error("Windows cleanup task failed: " + cleanup.failure));
  auto policy = deps_.dns_policy;
  if (removal) {
    auto persist = [policy] {
      policy->persist_resolver_state({});
      return true;
    };
    (void)co_await run_blocking(*deps_.runtime.blocking, std::move(persist));
  } else {
    const std::string& e = removal.error().message();
    log_warn(kLogTarget, "remove_windows_resolvers failed: " + e);
    failures.push_back("remove Windows resolvers: " + e);
    auto guard = co_await state_lock_.lock();
    // Puts the plan back in the state and on disk, so a later stop still knows which resolvers to
    // remove. The state lock is held until the write has ended.
    state_.resolvers = plan;
    auto persist = [policy, plan] {
      policy->persist_resolver_state(plan);
      return true;
    };
    (void)co_await run_blocking(*deps_.runtime.blocking, std::move(persist));
  }
  if (failures.empty()) co_return Status{};
  co_return Error(fmt::format("Ziti stopped but platform cleanup failed: {}", fmt::join(failures, "; ")));
}

}  // namespace corvane::helper
