/*
 * Connects the web interface's command names to the helper client's operations. Each command
 * function awaits one operation and turns its outcome into JSON or an error. The five elevated
 * commands pass their operation to `run_exclusive_helper_admin`, which holds two gates around it;
 * the shutdown and the queries do not. The shutdown has the longest path: it notes the marked
 * process and the service, asks the helper to stop, waits, and decides from what is still alive
 * whether to report, terminate or clean up.
 */
#include "helper_admin_commands/helper_admin_commands.h"

#include <mutex>
#include <optional>
#include <string>

#include "app/gate.h"
#include "app/persisted_state.h"
#include "helper_client/client_state_helpers.h"
#include "helper_client/ensure_helper_running.h"
#include "helper_client/helper_components.h"
#include "helper_client/helper_install.h"
#include "helper_client/helper_ownership.h"
#include "helper_client/helper_pipe_client.h"
#include "helper_client/helper_service_control.h"
#include "helper_client/helper_state_cleanup.h"
#include "helper_client/within.h"
#include "platform/os_error.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;

std::mutex& timings_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The record is handed out by reference, so `timings_mutex` must be held for as long as the
// reference is used.
HelperAdminTimings& current_timings() {
  static HelperAdminTimings timings;
  return timings;
}

// The marked process is still the helper (a reused process id is never taken for it).
bool marked_helper_alive(const std::optional<std::uint32_t>& pid) {
  return pid && is_helper_process(*pid);
}

// Alive: the marked helper process still runs, else the pipe answers "status".
asio::awaitable<bool> helper_still_alive(std::optional<std::uint32_t> pid) {
  // The process check comes first and spares the pipe request when it succeeds. Without a process
  // id, or once that process is gone, an answering pipe still counts as alive.
  if (marked_helper_alive(pid)) co_return true;
  co_return co_await query_helper_status_timed(helper_admin_timings().shutdown_status_limit);
}

asio::awaitable<Status> stop_helper(bool service_registered) {
  // With a registered service, success and any error but "access denied" are final. The pipe
  // request is reached only after that denial or when no service is registered.
  if (service_registered) {
    Status stopped = co_await stop_helper_service_timed();
    // Only administrators may stop the service through the service manager; for everyone else the
    // helper's own shutdown command (sent only to the installed helper) ends it, and the service
    // with it.
    if (stopped || !stopped.error().is_os(platform::os_error::kAccessDenied)) co_return stopped;
  }
  // Only whether a reply came matters here; its content is dropped.
  auto reply = co_await helper_ipc_request("shutdown");
  if (!reply) co_return std::move(reply).error();
  co_return ok_status();
}

// Sends a bare command and forgets it after `limit`, whatever happened.
asio::awaitable<void> send_and_forget(std::string cmd, std::chrono::milliseconds limit) {
  (void)co_await within(limit, helper_ipc_request(std::move(cmd)));
}

// The web interface gets null for success, since these commands have no value to return.
Result<OrderedJson> null_or_error(const Status& status) {
  if (!status) return status.error();
  return OrderedJson(nullptr);
}

Result<OrderedJson> boolean_or_error(const Result<bool>& answer) {
  if (!answer) return answer.error();
  return OrderedJson(*answer);
}

// The steps are built outside the coroutines: GCC 12 mishandles lambdas with captures that are
// created inside a coroutine body.
std::function<asio::awaitable<Status>()> install_steps(std::shared_ptr<AppState> state) {
  // The captured shared pointer keeps the state alive for as long as the steps object exists,
  // while the installation itself works with a plain reference.
  return [state] { return install_helper_service_elevated(*state); };
}

std::function<asio::awaitable<Status>()> clean_reinstall_steps(std::shared_ptr<AppState> state) {
  return [state] { return clean_reinstall_helper(*state); };
}

asio::awaitable<Result<OrderedJson>> install_command(CommandContext context, CommandArgs) {
  co_return null_or_error(co_await run_exclusive_helper_admin(*context.state, install_steps(context.state)));
}

asio::awaitable<Result<OrderedJson>> uninstall_command(CommandContext context, CommandArgs) {
  // This step needs no state, so the function is passed as it is, without a closure around it.
  co_return null_or_error(co_await run_exclusive_helper_admin(*context.state, uninstall_helper_service));
}

asio::awaitable<Result<OrderedJson>> reset_command(CommandContext context, CommandArgs) {
  co_return null_or_error(co_await run_exclusive_helper_admin(*context.state, reset_helper_elevated));
}

asio::awaitable<Result<OrderedJson>> clean_reinstall_command(CommandContext context, CommandArgs) {
  co_return null_or_error(
      co_await run_exclusive_helper_admin(*context.state, clean_reinstall_steps(context.state)));
}

asio::awaitable<Result<OrderedJson>> update_command(CommandContext context, CommandArgs) {
  co_return null_or_error(co_await run_exclusive_helper_admin(*context.state, update_helper_elevated));
}

asio::awaitable<Result<OrderedJson>> shutdown_command(CommandContext context, CommandArgs) {
  co_return null_or_error(co_await shutdown_helper(*context.app, *context.state));
}

asio::awaitable<Result<OrderedJson>> installed_command(CommandContext, CommandArgs) {
  co_return boolean_or_error(co_await is_helper_installed());
}

asio::awaitable<Result<OrderedJson>> outdated_command(CommandContext, CommandArgs) {
  co_return boolean_or_error(co_await probe_helper_version());
}

}  // namespace

// Returns a copy taken under the lock, so a command that keeps it works with one set of pauses
// even if a test replaces them midway.
HelperAdminTimings helper_admin_timings() {
  std::lock_guard lock(timings_mutex());
  return current_timings();
}

// Saving and replacing happen under one lock, so no other change can slip in between. Nested
// guards have to end in reverse order, or an outer guard's old values would be put back too early.
ScopedHelperAdminTimings::ScopedHelperAdminTimings(const HelperAdminTimings& timings) {
  std::lock_guard lock(timings_mutex());
  previous_ = current_timings();
  current_timings() = timings;
}

ScopedHelperAdminTimings::~ScopedHelperAdminTimings() {
  std::lock_guard lock(timings_mutex());
  current_timings() = previous_;
}

asio::awaitable<Status> run_exclusive_helper_admin(AppState& state,
                                                   std::function<asio::awaitable<Status>()> steps) {
  // The permit is held until the coroutine ends, so it covers both the wait for the tunnel lock
  // and the steps.
  std::optional<Gate::Permit> permit = state.helper_admin_gate->try_acquire();
  if (!permit) co_return Error(std::string(kHelperAdminInProgress));
  Status result = ok_status();
  {
    auto turn = co_await state.tunnel_operation_lock->acquire();
    // Waiting can end without the lock. Going on then would run the steps beside another tunnel
    // operation, so the outcome is checked first.
    if (turn.outcome != Gate::Outcome::acquired) co_return Error("Tunnel operation lock is unavailable");
    result = co_await steps();
  }
  co_return result;
}

asio::awaitable<Status> clean_reinstall_helper(AppState& state) {
  const auto timings = helper_admin_timings();
  // Both requests are best effort, so a helper that is absent or hangs cannot stop the
  // reinstallation. With the default timings the uninstall starts after at most about 3000 + 1000
  // + 600 ms = 4.6 s.
  co_await send_and_forget("ziti_stop", timings.reinstall_stop_limit);
  co_await send_and_forget("shutdown", timings.reinstall_shutdown_limit);
  co_await sleep_for(timings.reinstall_settle);
  auto removed = co_await uninstall_helper_service();
  // A failed removal ends the command here, so the installation does not run over what is left.
  if (!removed) co_return removed;
  co_await sleep_for(timings.reinstall_pause);
  co_return co_await install_helper_service_elevated(state);
}

asio::awaitable<Status> shutdown_helper(shell::App& app, AppState& state) {
  const auto timings = helper_admin_timings();
  // The process id and the registration are read before anything is stopped, because both decide
  // later how to wait and what a surviving helper means.
  auto marked = co_await read_helper_pid_timed();
  if (!marked) co_return std::move(marked).error();
  const std::optional<std::uint32_t> pid = *marked;
  auto inspected = co_await inspect_helper_service_with_retries();
  if (!inspected) co_return std::move(inspected).error();
  const bool registered = inspected->has_value();

  // A failed request does not return at once: the failure is handled below, where it also reaches
  // the VPN state.
  const Status stopped = co_await stop_helper(registered);
  if (pid) {
    // By default this waits at most 15 times 200 ms, or 3 s, and stops as soon as the process is
    // gone. Without a process id there is nothing to watch, so the wait is skipped.
    for (int round = 0; round < timings.shutdown_exit_rounds; ++round) {
      co_await sleep_for(timings.shutdown_exit_poll);
      if (!marked_helper_alive(pid)) break;
    }
  }
  bool alive = co_await helper_still_alive(pid);

  std::optional<std::string> failure;
  // The order of the cases matters. A failed request is reported whatever still runs; a live
  // helper with a registered service is reported but not terminated; without a process id there is
  // no target. Termination is left for a live, unregistered helper whose id is known.
  if (!stopped) {
    failure = "Helper shutdown request failed: " + stopped.error().message();
  } else if (alive && registered) {
    failure = "Windows helper service reported stopped but its process or control pipe is still alive";
  } else if (alive && !pid) {
    failure =
        "Helper control pipe is still alive after shutdown, but no verified PID is available for safe "
        "termination";
  } else if (alive) {
    const Status terminated = co_await terminate_helper_gated(*pid);
    std::optional<std::string> termination_error;
    if (!terminated) termination_error = terminated.error().message();
    // Asked again after the attempt, so that the text is formed from the present state as well as
    // from the call's own error.
    alive = co_await helper_still_alive(pid);
    failure = format_helper_termination_error(*pid, alive, termination_error);
  }

  if (failure) {
    // Returning here skips the clean-up below, so the helper's state is not cleared while the
    // helper may still run.
    set_vpn_error_state(state, *failure);
    co_return Error(*failure);
  }
  // A failed clean-up does not end the command at this point: its status goes into the marking
  // step, and the new state is published in either case.
  const Status cleaned = co_await cleanup_helper_state_gated();
  Status result = mark_tunnel_disconnected(state.vpn_state, cleaned);
  publish_vpn_state(app, state);
  co_return result;
}

asio::awaitable<Result<bool>> is_helper_installed() {
  // A failed probe is an error and not "false", so the caller can tell "not installed" from
  // "unknown".
  auto found = co_await probe_helper_ownership_timed();
  if (!found) co_return std::move(found).error();
  // Every state but `NotInstalled` counts as installed, whatever else may be wrong with the
  // helper.
  co_return *found != HelperInstallState::NotInstalled;
}

// The strings are the names by which the commands are reached, so changing one here breaks its
// callers even though the code still compiles.
Status register_helper_admin_commands(CommandRegistry& registry) {
  CORVANE_TRY_STATUS(registry.add_task("install_privileged_helper", install_command));
  CORVANE_TRY_STATUS(registry.add_task("uninstall_privileged_helper", uninstall_command));
  CORVANE_TRY_STATUS(registry.add_task("reset_privileged_helper", reset_command));
  CORVANE_TRY_STATUS(registry.add_task("clean_reinstall_helper", clean_reinstall_command));
  CORVANE_TRY_STATUS(registry.add_task("update_helper_binary", update_command));
  CORVANE_TRY_STATUS(registry.add_task("shutdown_helper", shutdown_command));
  CORVANE_TRY_STATUS(registry.add_task("is_helper_installed", installed_command));
  return registry.add_task("is_helper_outdated_cmd", outdated_command);
}

}  // namespace corvane::client
