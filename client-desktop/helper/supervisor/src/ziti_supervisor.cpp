/*
 * Builds the supervisor and holds its short operations on the shared state, such as the handover
 * to a pause and the snapshot for statistics. The coroutines here hold the state lock while they
 * read or change the state and return copies or moved-out values, so callers never work on the
 * live state. A pause takes the resolvers out with begin_pause, and restore_resolver_plan can put
 * a plan back.
 */
#include "supervisor/ziti_supervisor.h"

#include "supervisor/network_cleanup.h"
#include "supervisor/tunnel_processes.h"

namespace corvane::helper {

namespace asio = boost::asio;

AsyncMutex& start_preflight_gate() {
  static AsyncMutex gate;
  return gate;
}

// One gate for the whole process, shared by all supervisors, so that their liveness probes run one
// at a time. It is created on first use.
AsyncMutex& liveness_probe_gate() {
  static AsyncMutex gate;
  return gate;
}

ZitiSupervisor::ZitiSupervisor(Private, SupervisorDependencies dependencies)
    : deps_(std::move(dependencies)) {
  // Hooks supplied by the caller are kept. An empty one gets the real implementation, because
  // stop_tunnel calls terminate_tracked without checking it.
  if (!deps_.terminate_tracked) deps_.terminate_tracked = terminate_owned_tunnel_process;
  if (!deps_.observers) deps_.observers = tunnel_observers();
}

std::shared_ptr<ZitiSupervisor> ZitiSupervisor::create(SupervisorDependencies dependencies) {
  return std::make_shared<ZitiSupervisor>(Private{}, std::move(dependencies));
}

// Returns the old count if it was cleared. While the tunnel is wanted the count is left alone,
// since the watchdog derives its next delay from it.
asio::awaitable<std::optional<std::uint32_t>> ZitiSupervisor::reset_stale_restart_backoff() {
  auto guard = co_await state_lock_.lock();
  if (state_.restarts == 0 || state_.desired_running) co_return std::nullopt;
  co_return std::exchange(state_.restarts, 0);
}

// The new generation cancels a respawn that is waiting, although desired_running and the process
// stay untouched. The recorded resolvers move to the caller, so the state holds none until a plan
// is restored.
asio::awaitable<PauseTakeover> ZitiSupervisor::begin_pause() {
  auto guard = co_await state_lock_.lock();
  state_.lifecycle_generation = saturating_increment(state_.lifecycle_generation);
  state_.network_enabled = false;
  state_.discard_readiness();
  PauseTakeover takeover;
  takeover.recorded_resolvers = std::exchange(state_.resolvers, {});
  if (state_.start_request) {
    takeover.dns_ip_range = state_.start_request->dns_ip_range;
    takeover.dns_resolver_domains = state_.start_request->dns_resolver_domains;
  }
  co_return takeover;
}

asio::awaitable<void> ZitiSupervisor::restore_resolver_plan(ResolverMap plan) {
  auto guard = co_await state_lock_.lock();
  state_.resolvers = std::move(plan);
}

// Runs in the calling thread and takes no lock. The helper:: prefix below is needed, as the plain
// name would find this member again.
Status ZitiSupervisor::cleanup_stale_network_state(const ResolverMap& plan,
                                                   const std::optional<std::string>& tunnel_ip) {
  std::vector<std::string> domains;
  for (const auto& [domain, server] : plan) domains.push_back(domain);
  // The pause keeps the adapter: the tunnel may be resumed on it.
  return helper::cleanup_stale_network_state(*deps_.dns, domains, false, tunnel_ip);
}

asio::awaitable<void> ZitiSupervisor::discard_readiness_evidence() {
  auto guard = co_await state_lock_.lock();
  // Without a wanted tunnel and an enabled network the state is left as it is.
  if (!state_.desired_running || !state_.network_enabled) co_return;
  state_.discard_readiness();
}

// Everything is copied under one lock, so the values belong to the same moment.
asio::awaitable<TunnelStatsState> ZitiSupervisor::stats_state() {
  auto guard = co_await state_lock_.lock();
  TunnelStatsState stats;
  stats.services.assign(state_.intercepted_services.begin(), state_.intercepted_services.end());
  stats.router_connected = state_.router_connected;
  stats.network_enabled = state_.network_enabled;
  stats.dns_healthy = state_.dns_healthy;
  stats.dns_ready_flushed = state_.dns_ready_flushed;
  if (state_.start_request) stats.dns_ip_range = state_.start_request->dns_ip_range;
  co_return stats;
}

}  // namespace corvane::helper
