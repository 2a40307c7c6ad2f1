/*
 * Waits for one tunnel process to end and starts a new one if the tunnel is still wanted. The
 * watchdog takes the child out of the shared state, waits without a lock, records why the process
 * ended, and then retries the start with growing, jittered delays. The locks are free during each
 * delay, so every wake-up compares the lifecycle generation again, and a stop or pause in between
 * ends the respawn. The last check and the start share the lifecycle lock, which is taken before
 * the state lock. A missing identity ends the retries and leads to a full stop.
 */
#include "supervisor/tunnel_watchdog.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/scope_exit.h"
#include "files/logging.h"
#include "platform/async_process.h"
#include "platform/process.h"
#include "supervisor/async_pause.h"

namespace corvane::helper {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_helper::ziti_supervisor";
// Compared with the beginning of the start error's text in record_identity_missing. If that
// wording changes, a missing identity is retried like any other failure.
constexpr std::string_view kIdentityMissing = "ziti identity not found at ";

// Codes with the top bit set are shown in hexadecimal, the usual form for Windows status values:
// -1073741819 becomes "exit code: 0xc0000005", while 1 stays "exit code: 1".
std::string exit_text(const platform::ExitStatus& status) {
  if (status.code) {
    const auto code = static_cast<std::uint32_t>(*status.code);
    if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", *status.code);
  }
  return status.describe();
}

LogField pid_field(std::string_view name, std::optional<std::uint32_t> pid) {
  return pid ? display_field(name, *pid) : text_field(name, "");
}

// Waits for the child to end without holding a runtime thread.
// Still the lifecycle the respawn was decided for.
bool respawn_current(const SupervisorState& state, Generation generation) {
  // A pid means that another start has already brought a process up. The generation catches a stop
  // followed by a new start, where desired_running is true again but the decision to respawn is
  // out of date. Call it with the state lock held.
  return state.desired_running && !state.pid && state.lifecycle_generation == generation;
}

// The shared pointer is taken by value, which keeps the supervisor, and the state reference below,
// alive for as long as this detached coroutine runs.
asio::awaitable<void> run_tunnel_watchdog(std::shared_ptr<ZitiSupervisor> supervisor) {
  CountGuard counted(supervisor->watchdog_count);
  const WatchTimings& timings = supervisor->dependencies().watch;
  SupervisorState& state = supervisor->state();

  std::optional<platform::ChildProcess> child;
  std::optional<std::uint32_t> child_pid;
  Generation generation = 0;
  {
    auto guard = co_await supervisor->state_lock().lock();
    // Moving the child out makes this coroutine its single owner. If a stop has already taken it,
    // there is nothing to watch.
    child = std::exchange(state.child, std::nullopt);
    if (!child) co_return;
    if (child->pid() > 0) child_pid = static_cast<std::uint32_t>(child->pid());
    generation = state.observer_generation;
  }
  Result<platform::ExitStatus> exited = co_await platform::wait_for_exit_async(*child);

  TunnelStartRequest request;
  std::chrono::milliseconds delay{0};
  Generation respawn_generation = 0;
  std::optional<std::filesystem::path> identity_copy;
  bool respawn = false;
  {
    auto guard = co_await supervisor->state_lock().lock();
    // The wait may have lasted long. If the observers have moved on, or the state now tracks
    // another process, this exit is old news and must not touch the newer state.
    if (!child_pid || !observers_current(state, generation) || (state.pid && *state.pid != *child_pid))
      co_return;
    // Must be cleared for the respawn to go ahead, because respawn_current refuses while a pid is
    // set.
    if (state.pid) state.pid.reset();
    // The ended process's identity copy goes with it; a respawn makes a fresh one.
    identity_copy = std::exchange(state.identity_copy, std::nullopt);
    if (!exited) {
      state.last_error = "zet wait error: " + exited.error().message();
      log_error(kLogTarget, *state.last_error);
    } else if (exited->success()) {
      state.last_error.reset();
      log_info(kLogTarget, "zet exited cleanly");
    } else {
      state.last_error = "zet exited: " + exit_text(*exited);
      log_warn(kLogTarget, *state.last_error);
    }
    if (!state.desired_running) {
      state.started_at.reset();
      state.network_enabled = false;
    } else {
      // The delay uses the count before it is raised, so the first restart gets index 0 and a base
      // of one second.
      delay = restart_backoff_delay(state.restarts, timings);
      state.restarts = saturating_increment(state.restarts);
      // The generation at the moment of the decision; every later check compares against it.
      respawn_generation = state.lifecycle_generation;
      if (state.start_request) {
        respawn = true;
        // Copied under the lock, since a stop or a new start may change the stored request during
        // the backoff.
        request = *state.start_request;
        log_info(kLogTarget, "respawning zet after backoff",
                 {display_field("delay", fmt::format("{}ms", delay.count())),
                  display_field("restart", state.restarts)});
      }
    }
  }
  if (identity_copy) co_await supervisor->discard_identity_copy(*identity_copy);
  if (!respawn) co_return;
  co_await async_pause(delay);
  {
    auto guard = co_await supervisor->state_lock().lock();
    if (!respawn_current(state, respawn_generation)) {
      log_info(kLogTarget, "watchdog respawn cancelled by a newer lifecycle",
               {display_field("respawn_generation", respawn_generation),
                display_field("current_generation", state.lifecycle_generation),
                pid_field("current_pid", state.pid)});
      co_return;
    }
  }

  for (;;) {
    Result<SupervisorStatus> started = Error("");
    {
      auto lifecycle = co_await supervisor->lifecycle_lock().lock();
      {
        auto guard = co_await supervisor->state_lock().lock();
        // Checked again under the lifecycle lock, which is kept through start_tunnel. A locked
        // stop can therefore run before this check or after the start, but not between them.
        if (!respawn_current(state, respawn_generation)) {
          log_info(kLogTarget, "watchdog respawn cancelled before start by a newer lifecycle",
                   {display_field("expected_generation", respawn_generation),
                    display_field("current_generation", state.lifecycle_generation),
                    pid_field("current_pid", state.pid)});
          co_return;
        }
      }
      started = co_await supervisor->start_tunnel(request);
    }
    // The work ends with a successful start; this coroutine does not go on to wait for the new
    // process.
    if (started) co_return;
    const std::string error = started.error().message();
    bool identity_missing = false;
    {
      auto guard = co_await supervisor->state_lock().lock();
      // The lifecycle lock was free again after the failed start. If a stop got in, its state must
      // not be overwritten with this error.
      if (!respawn_current(state, respawn_generation)) {
        log_info(kLogTarget, "discarding stale watchdog respawn failure",
                 {display_field("respawn_generation", respawn_generation),
                  display_field("current_generation", state.lifecycle_generation),
                  pid_field("current_pid", state.pid)});
        co_return;
      }
      identity_missing = record_identity_missing(state, error);
      if (identity_missing) {
        log_info(kLogTarget,
                 "ZET identity is unavailable; cancelling automatic respawn until the next explicit start");
      } else {
        state.last_error = error;
        state.network_enabled = false;
        delay = restart_backoff_delay(state.restarts, timings);
        const std::uint32_t attempt = saturating_increment(state.restarts);
        state.restarts = attempt;
        // Thins out the log during long outages: attempts 1, 2, 4, 8 and so on up to 128 are
        // logged, then also each multiple of 128, such as 384.
        if ((attempt & (attempt - 1)) == 0 || attempt % 128 == 0) {
          log_error(kLogTarget, "ZET respawn failed; retrying",
                    {display_field("attempt", attempt), text_field("error", error)});
        }
      }
    }
    if (identity_missing) {
      // Called with both locks released, because the stop takes them itself.
      Status stopped = co_await supervisor->stop_tunnel_locked();
      if (!stopped) {
        const std::string& f = stopped.error().message();
        log_error(kLogTarget, "failed to clean network state after identity disappeared: " + f);
        auto guard = co_await supervisor->state_lock().lock();
        state.last_error = "ziti identity unavailable; network cleanup failed: " + f;
      }
      co_return;
    }
    co_await async_pause(delay);
    {
      auto guard = co_await supervisor->state_lock().lock();
      if (!respawn_current(state, respawn_generation)) co_return;
    }
  }
}

}  // namespace

// Picks a base of 1, 2, 5, 10 or 30 seconds, staying at 30 from index 4 on, and adds up to a
// quarter as jitter. For index 0 the modulus is 250 | 1 = 251, so the result lies between 1000 and
// 1250 ms. The process id sits in the upper half of the mixed value and the index in the lower.
std::chrono::milliseconds restart_backoff_delay(std::uint32_t index) {
  static constexpr std::uint64_t kBases[] = {1000, 2000, 5000, 10000, 30000};
  const std::uint64_t base = kBases[std::min<std::uint32_t>(index, 4)];
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::uint64_t now = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  const std::uint64_t pid = static_cast<std::uint32_t>(platform::current_process_id());
  const std::uint64_t jitter = (now ^ ((pid << 32) | index)) % ((base / 4) | 1);
  return std::chrono::milliseconds(base + jitter);
}

// Scales the delay in thousandths, rounding down: 1200 ms at 100 per mille gives 120 ms, and 1000
// per mille changes nothing.
std::chrono::milliseconds restart_backoff_delay(std::uint32_t index, const WatchTimings& timings) {
  return std::chrono::milliseconds(restart_backoff_delay(index).count() * timings.backoff_per_mille / 1000);
}

// Changes the state, so the caller must hold the state lock. Clearing desired_running and the
// request stops any further respawn until a new start sets them.
bool record_identity_missing(SupervisorState& state, const std::string& error) {
  if (!error.starts_with(kIdentityMissing)) return false;
  state.last_error = error;
  state.desired_running = false;
  state.start_request.reset();
  return true;
}

void spawn_tunnel_watchdog(std::shared_ptr<ZitiSupervisor> supervisor) {
  // Counted before the coroutine is scheduled, so a watchdog that has not run yet is already
  // included.
  supervisor->watchdog_count.fetch_add(1);
  // Fetched in its own statement: argument evaluation order is unspecified, so reading it inside
  // the call could use the pointer after the move.
  auto executor = supervisor->dependencies().runtime.io;
  asio::co_spawn(executor, run_tunnel_watchdog(std::move(supervisor)), asio::detached);
}

}  // namespace corvane::helper
