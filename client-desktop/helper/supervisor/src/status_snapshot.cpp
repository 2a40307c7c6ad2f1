// The status snapshot: one consistent reading of the state plus `running`, `lifecycle_busy` and
// `fully_ready`. A snapshot of an active tunnel also starts the native status and DNS health
// samples when their last results are stale, so a polling client keeps them fresh.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "supervisor/native_status.h"
#include "supervisor/ziti_supervisor.h"

namespace corvane::helper {

namespace asio = boost::asio;

namespace {

constexpr UnixSeconds kHealthyRefresh = 5;
constexpr UnixSeconds kUnhealthyRefresh = 1;

bool native_sample_stale(const SupervisorState& state, UnixSeconds now) {
  if (!state.data_plane_healthy || state.last_native_sample == 0 || state.last_native_sample > now)
    return true;
  const UnixSeconds age = now - state.last_native_sample;
  return age >= (*state.data_plane_healthy ? kHealthyRefresh : kUnhealthyRefresh);
}

bool dns_sample_stale(const SupervisorState& state, UnixSeconds now) {
  if (state.last_dns_health_sample == 0 || state.last_dns_health_sample > now || !state.dns_healthy)
    return true;
  if (!*state.dns_healthy) return now != state.last_dns_health_sample;
  return now - state.last_dns_health_sample >= kHealthyRefresh;
}

}  // namespace

asio::awaitable<SupervisorStatus> ZitiSupervisor::collect_supervisor_status() {
  bool busy = true;
  if (auto probe = lifecycle_lock_.try_lock()) busy = false;

  std::optional<std::uint32_t> pid;
  Generation generation = 0;
  {
    auto guard = co_await state_lock_.lock();
    pid = state_.pid;
    generation = state_.lifecycle_generation;
  }
  const bool alive = co_await tracked_process_alive(pid);

  auto guard = co_await state_lock_.lock();
  const bool running =
      state_.pid == pid && state_.lifecycle_generation == generation ? alive : state_.pid.has_value();
  SupervisorStatus status;
  if (!running || !state_.network_enabled || state_.resolvers.empty()) {
    // Not active for sampling: the samples' evidence goes. The health monitor's failure window is
    // its own and stays, so a client polling often cannot hold off a restart.
    state_.native_sample_generation = next_generation(state_.native_sample_generation);
    state_.native_sample_in_flight = false;
    state_.data_plane_successes = 0;
    state_.last_native_sample = 0;
    state_.data_plane_healthy.reset();
    state_.discard_dns_health();
    status = status_fields(state_);
    status.fully_ready = false;
  } else {
    auto self = shared_from_this();
    auto executor = deps_.runtime.io;
    if (native_sample_stale(state_, unix_now()) && !state_.native_sample_in_flight) {
      state_.native_sample_in_flight = true;
      state_.native_sample_generation = next_generation(state_.native_sample_generation);
      asio::co_spawn(executor,
                     run_native_status_sample(self, state_.pid, state_.lifecycle_generation,
                                              state_.native_sample_generation),
                     asio::detached);
    }
    if (dns_sample_stale(state_, unix_now()) && !state_.dns_health_probe_in_flight) {
      state_.dns_health_probe_in_flight = true;
      state_.dns_health_probe_generation = next_generation(state_.dns_health_probe_generation);
      asio::co_spawn(executor,
                     run_dns_health_sample(self, state_.resolvers.begin()->second, state_.pid,
                                           state_.lifecycle_generation, state_.dns_health_probe_generation),
                     asio::detached);
    }
    status = status_fields(state_);
    status.fully_ready = state_.data_plane_healthy == true && state_.dns_ready_flushed;
    if (status.fully_ready) state_.healthy_once = true;
  }
  status.running = running;
  status.lifecycle_busy = busy;
  co_return status;
}

}  // namespace corvane::helper
