// Making sure the helper runs before any tunnel command: the helper answers on its pipe from the
// process the service manager started as `CorvaneVPNHelper` (or an answering standalone helper
// is accepted). On the way the service is started, a silent service restarted, an unresponsive
// standalone helper retired, and a missing service installed elevated. An installed helper is
// never replaced here; updating it is the update command's work.
//
// Restarting a silent service needs the right to stop it, which the service's access list gives
// only to administrators: when the service manager refuses the client's stop, the shipped helper's
// install runs elevated (one consent prompt), which stops the service, puts the shipped
// components in place (the installed ones, unless the shipped ones differ) and starts it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "base/result.h"

namespace corvane::client {

// The error, and the VPN error, when the person declined the consent prompt of that restart.
inline constexpr std::string_view kRestartDeclinedText =
    "The Windows helper service is not responding and only an administrator may restart it: the "
    "administrator approval was declined, so the helper was not restarted. Try again and approve the "
    "Windows prompt.";

boost::asio::awaitable<Status> ensure_helper_running(AppState& state);

// One look of a readiness wait, given the status limit of this round: true when ready.
using ReadinessAttempt = std::function<boost::asio::awaitable<Result<bool>>(std::chrono::milliseconds)>;
struct ReadinessOutcome {
  bool ready = false;
  // The last attempt's error, `exhausted_text` when an attempt outlived the budget, or nothing
  // when the last attempt answered false.
  std::optional<std::string> last_error;
};
// Runs `attempt` after each readiness pause until it answers true or `budget` is used up; each
// attempt is bounded by the time left, and its error is passed to `on_error`.
boost::asio::awaitable<ReadinessOutcome> poll_until_ready(std::chrono::milliseconds budget,
                                                          ReadinessAttempt attempt,
                                                          std::string exhausted_text,
                                                          std::function<void(const std::string&)> on_error);
// Without `on_error` (an overload, not a default argument: see docs/coroutines.md).
boost::asio::awaitable<ReadinessOutcome> poll_until_ready(std::chrono::milliseconds budget,
                                                          ReadinessAttempt attempt,
                                                          std::string exhausted_text);

// Waits until the helper answers from the service's own process id (as the operating system
// reports the pipe's server), within `budget`.
boost::asio::awaitable<Status> await_helper_pid_owned_ipc(std::chrono::milliseconds budget);
// The same with the readiness budget; a failure is also stored as the VPN error.
boost::asio::awaitable<Status> await_helper_step_with_budget(AppState& state);
// True once no helper owns the pipe or runs (released), false when the budget ran out.
boost::asio::awaitable<Result<bool>> helper_start_deadline_step(std::chrono::milliseconds budget);
boost::asio::awaitable<Result<std::optional<std::uint32_t>>> read_helper_pid_timed();

// True when a helper answered "status" with "connected" or "idle" within `limit`: the process
// that served the pipe (as the operating system reports it) runs the helper image and is the
// `helper_pid` the reply names. Never fails.
boost::asio::awaitable<bool> query_helper_status_timed(std::chrono::milliseconds limit);

}  // namespace corvane::client
