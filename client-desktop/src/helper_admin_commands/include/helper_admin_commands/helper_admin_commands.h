// The web interface's helper administration commands: `install_privileged_helper`,
// `uninstall_privileged_helper`, `reset_privileged_helper`, `clean_reinstall_helper` and
// `update_helper_binary` (elevated, one at a time: a second one is refused at once with
// "HELPER_ADMIN_OPERATION_IN_PROGRESS", also while the first still waits for the tunnel operation
// lock), `shutdown_helper` (no locks), and the queries `is_helper_installed` and
// `is_helper_outdated_cmd`. Each answers null (or a boolean) or one error text.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "app/command_dispatcher.h"
#include "base/result.h"
#include "shell/app.h"

namespace corvane::client {

inline constexpr std::string_view kHelperAdminInProgress = "HELPER_ADMIN_OPERATION_IN_PROGRESS";

// The pauses of these commands, in one record so that tests can shorten them.
struct HelperAdminTimings {
  using ms = std::chrono::milliseconds;
  // clean_reinstall_helper: "ziti_stop" and "shutdown" waits, then the pauses before the
  // uninstall and before the install.
  ms reinstall_stop_limit{3000};
  ms reinstall_shutdown_limit{1000};
  ms reinstall_settle{600};
  ms reinstall_pause{1000};
  // shutdown_helper: rounds of waiting for the marked process to end, and the status probe.
  int shutdown_exit_rounds = 15;
  ms shutdown_exit_poll{200};
  ms shutdown_status_limit{250};
};

HelperAdminTimings helper_admin_timings();
// Tests only: replaces the pauses until the guard ends.
class ScopedHelperAdminTimings {
 public:
  explicit ScopedHelperAdminTimings(const HelperAdminTimings& timings);
  ~ScopedHelperAdminTimings();
  ScopedHelperAdminTimings(const ScopedHelperAdminTimings&) = delete;
  ScopedHelperAdminTimings& operator=(const ScopedHelperAdminTimings&) = delete;

 private:
  HelperAdminTimings previous_;
};

// The frame of the elevated commands: tries helper_admin_gate (refusing at once), then waits for
// tunnel_operation_lock, runs `steps`, and releases both (the tunnel lock first).
boost::asio::awaitable<Status> run_exclusive_helper_admin(
    AppState& state, std::function<boost::asio::awaitable<Status>()> steps);

// The command bodies without the frame.
boost::asio::awaitable<Status> clean_reinstall_helper(AppState& state);
boost::asio::awaitable<Status> shutdown_helper(shell::App& app, AppState& state);
boost::asio::awaitable<Result<bool>> is_helper_installed();

Status register_helper_admin_commands(CommandRegistry& registry);

}  // namespace corvane::client
