/*
 * Does the bookkeeping on SupervisorState: resetting probe results, trimming the output tail and
 * copying fields into a status. Background samples carry a generation number from when they
 * started; the discard and reset methods advance it so that a late result no longer matches the
 * state. Nothing here takes a lock, so callers must hold the state lock, as
 * collect_supervisor_status does.
 */
#include "supervisor/supervisor_state.h"

#include <limits>
#include <memory>

#include <boost/asio/post.hpp>

namespace corvane::helper {

Generation next_generation(Generation value) {
  // Wraps to 1, so 0 is never handed out as a generation.
  return value == std::numeric_limits<Generation>::max() ? 1 : value + 1;
}

// Moves the child to the pool so that its destructor runs there and not on the calling thread; an
// empty optional posts nothing.
void release_child_off_runtime(boost::asio::thread_pool& blocking,
                               std::optional<platform::ChildProcess> child) {
  if (!child) return;
  boost::asio::post(
      blocking,
      [child = std::make_shared<platform::ChildProcess>(std::move(*child))]() mutable { child.reset(); });
}

bool observers_current(const SupervisorState& state, Generation observer_generation) {
  return state.observer_generation == observer_generation &&
         state.observed_lifecycle == state.lifecycle_generation;
}

void SupervisorState::append_tail_line(std::string line) {
  stdout_tail.push_back(std::move(line));
  while (stdout_tail.size() > kStdoutTailLines) stdout_tail.pop_front();
}

ResolverMap SupervisorState::reset_probe_state_for_start() {
  dns_verification_generation = next_generation(dns_verification_generation);
  native_sample_generation = next_generation(native_sample_generation);
  dns_verification_in_flight = false;
  native_sample_in_flight = false;
  network_enabled = false;
  dns_ready_flushed = false;
  data_plane_healthy.reset();
  data_plane_successes = 0;
  last_native_sample = 0;
  // Leaves the state's map empty; the returned map is the caller's only remaining view of the old
  // resolvers.
  return std::exchange(resolvers, {});
}

void SupervisorState::discard_dns_health() {
  // With no probe in flight there is no late result to shut out, so the generation stays.
  if (dns_health_probe_in_flight) {
    dns_health_probe_generation = next_generation(dns_health_probe_generation);
    dns_health_probe_in_flight = false;
  }
  dns_healthy.reset();
  last_dns_health_sample = 0;
}

void SupervisorState::discard_readiness() {
  dns_ready_flushed = false;
  dns_verification_completed = false;
  data_plane_successes = 0;
  // Zero counts as stale in native_sample_stale, so the next snapshot of an active tunnel starts a
  // new sample.
  last_native_sample = 0;
  last_dns_verification = 0;
  data_plane_healthy.reset();
  // A verification already running checked the network as it was: it must not report.
  dns_verification_generation = next_generation(dns_verification_generation);
  dns_verification_in_flight = false;
  if (native_sample_in_flight) {
    native_sample_generation = next_generation(native_sample_generation);
    native_sample_in_flight = false;
  }
  discard_dns_health();
}

// Does not set running, lifecycle_busy or fully_ready; collect_supervisor_status fills those in.
SupervisorStatus status_fields(const SupervisorState& state) {
  SupervisorStatus status;
  status.network_enabled = state.network_enabled;
  status.resolver_count = state.resolvers.size();
  status.process_cleanup_confirmed = state.process_cleanup_confirmed;
  status.pid = state.pid;
  status.started_at = state.started_at;
  status.identity_path = state.identity_path;
  status.last_error = state.last_error;
  status.restarts = state.restarts;
  status.stdout_tail.assign(state.stdout_tail.begin(), state.stdout_tail.end());
  status.router_connected = state.router_connected;
  status.services_count = state.intercepted_services.size();
  status.dns_healthy = state.dns_healthy;
  status.dns_ready_flushed = state.dns_ready_flushed;
  status.data_plane_healthy = state.data_plane_healthy;
  status.data_plane_successes = state.data_plane_successes;
  return status;
}

}  // namespace corvane::helper
