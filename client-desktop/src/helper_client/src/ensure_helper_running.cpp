/*
 * Brings up one answering helper from whatever state the machine is in. Two gates are passed
 * first, so that an earlier termination or cleanup is over; then one ownership probe picks the
 * branch: start a registered service, recover a running one, accept or retire a helper that runs
 * outside the service, or install. The branches feed into each other: recovery can turn into
 * retirement, and retirement ends in a start or an install. Most of them finish by polling the
 * pipe until the service's own process answers. Waits are bounded by the shared timings, and
 * several failures are also stored in the app state as the VPN error.
 */
#include "helper_client/ensure_helper_running.h"

#include "app/blocking.h"
#include "app/timed_read.h"
#include "files/logging.h"
#include "helper_client/admin_runner.h"
#include "helper_client/client_state_helpers.h"
#include "helper_client/helper_client_timings.h"
#include "helper_client/helper_components.h"
#include "helper_client/helper_ownership.h"
#include "helper_client/helper_pipe_client.h"
#include "helper_client/helper_replies.h"
#include "helper_client/helper_requests.h"
#include "helper_client/helper_service_control.h"
#include "helper_client/helper_state_cleanup.h"
#include "helper_client/within.h"
#include "platform/os_error.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kLogTarget = "corvane_vpn_client::helper_client";

// Waits for the gate without keeping it: only to learn that no earlier holder still runs.
asio::awaitable<Gate::Outcome> pass_gate(const std::shared_ptr<Gate>& gate, milliseconds wait) {
  auto acquired = co_await gate->acquire_until(Clock::now() + wait);
  // The permit goes back at once, so a later holder is not blocked while the caller carries on;
  // the outcome still tells a timeout from a closed gate.
  acquired.permit.release();
  co_return acquired.outcome;
}

// Step "start" with error "timeout" reads "Windows helper service start failed: timeout".
std::string service_step_failure(std::string_view step, std::string_view error) {
  return "Windows helper service " + std::string(step) + " failed: " + std::string(error);
}

// A started service is not yet a reachable one, so the start is followed by the readiness wait.
// That wait stores its own failure as the VPN error, while a failed start is just returned with
// its step name.
asio::awaitable<Status> start_registered_service(AppState& state) {
  auto started = co_await start_helper_service_timed();
  if (!started) co_return Error(service_step_failure("start", started.error().message()));
  auto ready = co_await await_helper_step_with_budget(state);
  if (!ready) co_return Error(service_step_failure("readiness check", ready.error().message()));
  co_return ok_status();
}

// The shipped helper when its install can work: nobody is asked to consent to one that cannot.
// A missing companion is also stored as the VPN error.
asio::awaitable<Result<std::string>> locate_installable_helper(AppState& state) {
  // A failed search is returned without touching the stored VPN error, unlike a missing companion
  // below.
  auto located = co_await discover_bundled_helper_timed();
  if (!located) co_return std::move(located).error();
  if (Status companions = check_bundled_companions(); !companions) {
    set_vpn_error_state(state, companions.error().message());
    co_return std::move(companions).error();
  }
  co_return std::move(*located);
}

// The elevated run of the shipped helper's install; a failure is also stored as the VPN error.
// With `tell_declined`, a declined consent prompt is told as such (kRestartDeclinedText).
asio::awaitable<Status> run_elevated_install(AppState& state, const std::string& helper, std::string label,
                                             std::string operation, bool tell_declined) {
  auto run =
      co_await run_admin_command_captured(elevated_powershell_process(helper, "--install"),
                                          helper_client_timings().elevated_run_limit, std::move(label));
  // No run means no exit code or output to report. The stored text stays short for the user, while
  // the returned error carries the cause.
  if (!run) {
    set_vpn_error_state(state, "Failed to request admin privileges");
    co_return Error("UAC elevation failed: " + run.error().message());
  }
  // Zero is what the installer claims; callers still check registration or readiness afterwards.
  if (run->exit_code == 0) co_return ok_status();
  // A refusal also ends in a non-zero exit, so it has to be recognised before the general failure
  // text is built.
  if (tell_declined && elevation_declined(*run)) {
    log_warn(kLogTarget, "administrator approval to restart the Windows helper service was declined");
    set_vpn_error_state(state, std::string(kRestartDeclinedText));
    co_return Error(std::string(kRestartDeclinedText));
  }
  const std::string failure = format_elevated_failure(operation, exit_code_status_text(run->exit_code),
                                                      run->stdout_bytes, run->stderr_bytes);
  set_vpn_error_state(state, failure);
  co_return Error(failure);
}

// The order matters: the old helper is asked to leave, its leftover state is cleaned, and only
// then does the elevated install run, followed by a registration check, the start and the
// readiness wait. A failed cleanup returns before the consent prompt appears.
asio::awaitable<Status> install_service(AppState& state) {
  const auto timings = helper_client_timings();
  auto located = co_await locate_installable_helper(state);
  if (!located) co_return std::move(located).error();
  log_info(kLogTarget, "Launching Windows helper (elevated): " + *located);
  log_info(kLogTarget, "Attempting to shut down any existing helper via IPC...");
  (void)co_await helper_ipc_request("shutdown");
  // The shutdown reply is ignored because there may be no helper to answer; the pause gives one
  // that did hear it time to exit before its state is cleaned.
  co_await sleep_for(timings.shutdown_pause);
  auto cleaned = co_await cleanup_helper_state_gated();
  if (!cleaned) co_return cleaned;
  log_info(kLogTarget, "Attempting to install helper as Windows Service...");
  auto ran =
      co_await run_elevated_install(state, *located, "install Windows helper service in development mode",
                                    "Windows helper installation", false);
  if (!ran) co_return ran;
  // Exit code 0 does not prove registration, so the service manager is asked. An empty answer
  // means no such service, and starting it would fail with a less clear error.
  auto inspected = co_await inspect_helper_service_with_retries();
  if (!inspected) co_return std::move(inspected).error();
  if (!*inspected) {
    const std::string text = "Windows helper installer returned success but the service is not registered";
    set_vpn_error_state(state, text);
    co_return Error(text);
  }
  auto started = co_await start_helper_service_timed();
  if (!started) {
    set_vpn_error_state(state, started.error().message());
    co_return started;
  }
  co_return co_await await_helper_step_with_budget(state);
}

// Removes a helper that runs outside the service in rising steps: a polite shutdown, a wait for
// release, termination by recorded PID, then a second wait. Nothing new is launched until
// ownership is gone, since two helpers would compete for one pipe.
asio::awaitable<Status> retire_standalone_helper(AppState& state) {
  const auto timings = helper_client_timings();
  log_info(kLogTarget, "Helper not responsive, sending shutdown via IPC...");
  (void)co_await within(timings.retire_shutdown_limit, helper_ipc_request("shutdown"));
  co_await sleep_for(timings.shutdown_pause);
  // True means no standalone helper holds on any more, false means the wait ran out, and an error
  // means that ownership could not be read.
  auto released = co_await helper_start_deadline_step(timings.first_release_wait);
  if (!released) co_return std::move(released).error();
  if (!*released) {
    auto pid = co_await read_helper_pid_timed();
    if (!pid) co_return std::move(pid).error();
    // Without a recorded PID there is nothing to terminate, and the second wait below decides the
    // result.
    if (*pid) {
      auto terminated = co_await terminate_helper_gated(**pid);
      if (!terminated) co_return terminated;
    }
  }
  // This runs even after a successful first wait, where it normally returns at its first look.
  // After a termination it gives the system time to let go of the process and the pipe.
  auto final_release = co_await helper_start_deadline_step(timings.second_release_wait);
  if (!final_release) co_return std::move(final_release).error();
  if (!*final_release) {
    co_return Error(
        "Unresponsive Windows helper still owns its process or named pipe; refusing to launch a competing "
        "helper "
        "instance");
  }
  // Cleaning comes after the final release check, so state is not removed from under a helper that
  // still owns it.
  auto cleaned = co_await cleanup_helper_state_gated();
  if (!cleaned) co_return cleaned;
  auto inspected = co_await inspect_helper_service_with_retries();
  if (!inspected) co_return std::move(inspected).error();
  // With no service registered, retirement goes on to a full install, which sends its own shutdown
  // and cleans once more; otherwise the existing service is started.
  if (!*inspected) co_return co_await install_service(state);
  co_return co_await start_registered_service(state);
}

// The restart of a running service whose stop the service manager refused this account: the
// shipped helper's install, run elevated, stops it and starts it again. One consent prompt.
asio::awaitable<Status> restart_service_elevated(AppState& state, std::string stop_error) {
  auto located = co_await locate_installable_helper(state);
  if (!located) co_return std::move(located).error();
  log_info(kLogTarget, "Restarting Windows helper service (elevated): " + *located);
  // The last argument asks for the special text when consent is refused.
  auto ran = co_await run_elevated_install(state, *located, "restart Windows helper service",
                                           "Windows helper restart", true);
  if (!ran) co_return ran;
  // No separate start is made here, because the elevated run covers stop and start. The original
  // stop error is kept in the text, as it explains why elevation was needed.
  auto again = co_await await_helper_step_with_budget(state);
  if (!again) {
    co_return Error("Windows helper service recovery failed: stop reported: " + stop_error +
                    "; readiness check reported: " + again.error().message());
  }
  co_return ok_status();
}

// First gives the running service a full readiness budget, since it may just be slow. After that
// it is stopped and started again, with two detours: elevation when the stop is denied, and
// retirement when another helper holds the pipe after the stop.
asio::awaitable<Status> recover_running_service(AppState& state) {
  const auto timings = helper_client_timings();
  // Calls the variant that stores nothing, so a miss that recovery may still repair does not show
  // up as a VPN error.
  auto ready = co_await await_helper_pid_owned_ipc(timings.readiness_budget);
  if (ready) co_return ready;
  log_warn(kLogTarget, "running Windows helper missed readiness budget; starting service recovery",
           {text_field("error", ready.error().message())});
  auto stopped = co_await stop_helper_service_timed();
  if (!stopped) {
    const std::string stop_error = stopped.error().message();
    log_warn(kLogTarget, "Windows helper service stop reported incomplete recovery",
             {text_field("error", stop_error)});
    // A start does nothing to a service that still runs: one that this account may not stop is
    // restarted by an administrator.
    if (stopped.error().is_os(platform::os_error::kAccessDenied))
      co_return co_await restart_service_elevated(state, stop_error);
    // Captures `stop_error` by reference; that is valid across the awaits below because both live
    // in this coroutine's frame. The text names the failed stop first and then the step that
    // failed after it.
    auto recovery = [&](std::string_view step, std::string_view error) {
      return Error("Windows helper service recovery failed: stop reported: " + stop_error + "; " +
                   std::string(step) + " reported: " + std::string(error));
    };
    // A stop reported as failed may still have taken effect, so a start is tried before giving up.
    auto started = co_await start_helper_service_timed();
    if (!started) co_return recovery("start", started.error().message());
    auto again = co_await await_helper_step_with_budget(state);
    if (!again) co_return recovery("readiness check", again.error().message());
    co_return ok_status();
  }
  // A stopped service does not prove a free pipe. Starting now while another helper owns it would
  // leave the service unable to answer there, so ownership is probed again.
  auto probe = co_await probe_helper_ownership_timed();
  if (!probe) co_return std::move(probe).error();
  if (*probe == HelperInstallState::DevRunning) {
    log_warn(kLogTarget, "SCM helper stopped but another helper still owns IPC; retiring rogue owner");
    co_return co_await retire_standalone_helper(state);
  }
  co_return co_await start_registered_service(state);
}

}  // namespace

// True needs three things within one limit: a good reply, a reply PID equal to that of the pipe's
// server process, and that process running the helper image. Timeouts and errors all count as
// false.
asio::awaitable<bool> query_helper_status_timed(milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto reply = co_await within(limit, helper_ipc_request_with_peer("status"));
  if (!reply || !reply->ok()) co_return false;
  // Who answered is the operating system's word, not the reply's: the process that served the
  // pipe must run the helper image, and a reply that names another process as its helper is not
  // the helper's.
  const HelperPipeReply& answer = **reply;
  // A reply without a PID gives an empty optional, which never equals the filled one, so it is
  // rejected too. Server 42 with a reply naming 43 fails here.
  if (helper_pid_from_status_reply(answer.line) != std::optional<std::uint32_t>(answer.server_pid))
    co_return false;
  const std::uint32_t server = answer.server_pid;
  // The PID is captured by value because the blocking check can outlast the wait below. That wait
  // uses the deadline set at entry, so time spent on the pipe is taken off the image check.
  auto image = start_blocking_with<bool>([server] { return is_helper_process(server); });
  auto checked = co_await image.wait(deadline);
  // No result by the deadline counts as not being the helper.
  co_return checked.value.value_or(false);
}

// Entry point for callers that need a helper. Success means that either the service's process
// answers on the pipe, or a standalone helper passed the status check.
asio::awaitable<Status> ensure_helper_running(AppState& state) {
  const auto timings = helper_client_timings();
  // A termination still under way could hit the replacement, so nothing is probed or started until
  // it has ended. The cleanup gate below guards the new helper's state in the same way.
  auto termination = co_await pass_gate(helper_termination_gate(), timings.ensure_termination_gate_wait);
  if (termination == Gate::Outcome::timed_out) {
    co_return Error(
        "A previous Windows helper termination is still running; refusing to start a replacement helper "
        "until it "
        "finishes");
  }
  if (termination == Gate::Outcome::closed) co_return Error("Windows helper termination gate is unavailable");
  auto cleanup = co_await pass_gate(helper_state_cleanup_gate(), timings.ensure_cleanup_gate_wait);
  if (cleanup == Gate::Outcome::timed_out) {
    co_return Error(
        "A previous Windows helper state cleanup is still running; refusing to start a new helper until it "
        "finishes");
  }
  if (cleanup == Gate::Outcome::closed) co_return Error("Windows helper state cleanup gate is unavailable");

  // Probed after both gates, so the answer is not about to be changed by an earlier termination or
  // cleanup.
  auto probe = co_await probe_helper_ownership_timed();
  if (!probe) co_return std::move(probe).error();
  log_info(kLogTarget, "Helper probe: " + std::string(helper_install_state_name(*probe)));
  // An if-chain, not a switch: GCC 12 mishandles coroutine locals in switch cases.
  const HelperInstallState found = *probe;
  if (found == HelperInstallState::Installed) co_return co_await start_registered_service(state);
  if (found == HelperInstallState::Running) co_return co_await recover_running_service(state);
  if (found == HelperInstallState::DevRunning) {
    // A standalone helper that answers is accepted as it is, with no service needed; a silent one
    // is retired.
    if (co_await query_helper_status_timed(timings.standalone_check_limit)) co_return ok_status();
    co_return co_await retire_standalone_helper(state);
  }
  // Reached for any state not matched above, so a newly added state would lead to an install
  // unless it gets its own branch.
  co_return co_await install_service(state);
}

// Repeats `attempt` until it says true or the budget ends. Each round pauses first and then tries,
// both cut to the time left. With 800 ms left after the pause and a 500 ms status limit, the
// attempt is given 500 ms; with 300 ms left it is given 300 ms. A zero budget returns not ready,
// with no attempt and no error.
asio::awaitable<ReadinessOutcome> poll_until_ready(milliseconds budget, ReadinessAttempt attempt,
                                                   std::string exhausted_text,
                                                   std::function<void(const std::string&)> on_error) {
  const auto timings = helper_client_timings();
  const auto deadline = Clock::now() + budget;
  ReadinessOutcome outcome;
  for (;;) {
    if (time_left_until(deadline).count() == 0) break;
    co_await sleep_for(std::min(time_left_until(deadline), timings.readiness_pause));
    const auto left = time_left_until(deadline);
    if (left.count() == 0) break;
    // Two limits apply: the inner one is handed to the attempt for its status request, and the
    // outer one cuts off the whole attempt, which may do further work after that request.
    auto probe = co_await within(left, attempt(std::min(left, timings.readiness_status_limit)));
    // The outer limit ran out mid-attempt. The text can be moved out because the loop ends here;
    // it replaces the error of an earlier round.
    if (!probe) {
      outcome.last_error = std::move(exhausted_text);
      break;
    }
    if (!probe->ok()) {
      // A failed attempt is not final: the error is remembered, reported if a callback is set, and
      // the loop tries again.
      outcome.last_error = probe->error().message();
      if (on_error) on_error(*outcome.last_error);
      continue;
    }
    if (**probe) {
      outcome.ready = true;
      co_return outcome;
    }
    // A clean "not yet" clears the older error, so the caller does not blame a problem that has
    // since gone away.
    outcome.last_error.reset();
  }
  co_return outcome;
}

namespace {

// Turns the ownership query into the yes, no or error that the polling loop expects: a value means
// owned, an empty one means not yet.
asio::awaitable<Result<bool>> service_owns_pipe(milliseconds status_limit) {
  auto probe = co_await query_helper_status_after_change(status_limit);
  if (!probe) co_return std::move(probe).error();
  co_return probe->has_value();
}

}  // namespace

asio::awaitable<Status> await_helper_pid_owned_ipc(milliseconds budget) {
  auto outcome = co_await poll_until_ready(
      budget, service_owns_pipe, "final SCM/IPC identity probe exhausted the remaining readiness budget");
  if (outcome.ready) co_return ok_status();
  // Whole seconds are cut, not rounded: a budget of 2500 ms reads "2 seconds".
  std::string text = "Windows helper service did not establish PID-owned IPC within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(budget).count()) +
                     " seconds";
  if (outcome.last_error) text += "; last SCM identity error: " + *outcome.last_error;
  co_return Error(text);
}

// Same wait with the standard budget, plus storing a failure as the VPN error; it is meant for
// steps whose failure is final.
asio::awaitable<Status> await_helper_step_with_budget(AppState& state) {
  auto ready = co_await await_helper_pid_owned_ipc(helper_client_timings().readiness_budget);
  if (!ready) set_vpn_error_state(state, ready.error().message());
  co_return ready;
}

// Polls until no standalone helper owns the process or pipe. It looks at once and then pauses
// between looks, so an already free pipe costs no delay. A zero budget returns false without
// looking.
asio::awaitable<Result<bool>> helper_start_deadline_step(milliseconds budget) {
  const auto timings = helper_client_timings();
  const auto deadline = Clock::now() + budget;
  for (;;) {
    if (time_left_until(deadline).count() == 0) co_return false;
    auto owned = co_await within(time_left_until(deadline), read_standalone_helper_ownership());
    // A read that outlasts the budget counts as not released, the cautious answer: callers then
    // terminate or refuse to launch.
    if (!owned) co_return false;
    // Unlike the readiness loop, a failed read ends the wait, because unknown ownership must not
    // pass for either answer.
    if (!owned->ok()) co_return std::move(*owned).error();
    if (!**owned) co_return true;
    if (time_left_until(deadline).count() == 0) co_return false;
    co_await sleep_for(std::min(time_left_until(deadline), timings.release_poll));
  }
}

// Reads the PID file behind a gate with separate limits for getting the gate and for the read. An
// empty value inside a good result means that no PID is available, which is not an error.
asio::awaitable<Result<std::optional<std::uint32_t>>> read_helper_pid_timed() {
  const auto timings = helper_client_timings();
  co_return co_await timed_gated_read<std::optional<std::uint32_t>>(
      read_gate("Helper PID"), "Helper PID", timings.helper_pid_gate_wait, timings.helper_pid_timeout,
      [] { return Result<std::optional<std::uint32_t>>(read_helper_pid_file()); });
}

asio::awaitable<ReadinessOutcome> poll_until_ready(milliseconds budget, ReadinessAttempt attempt,
                                                   std::string exhausted_text) {
  // Not a coroutine itself: it moves its arguments into the other overload and hands back that
  // awaitable, with an empty callback that the loop tests before calling.
  return poll_until_ready(budget, std::move(attempt), std::move(exhausted_text), nullptr);
}

}  // namespace corvane::client
