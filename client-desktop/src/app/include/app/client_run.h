// The whole life of the desktop client's process: start-up arbitration, the window shell's
// configuration (plugins in order, shared state, hooks), the generated application context on
// a dedicated thread with an 8 MiB stack, then the window-message loop until the application
// exits. Returns the process's exit code (0, the requested code, or 101 after an unrecoverable
// start-up failure). A start that ends before the window says why (app/startup_notice.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/client_subsystems.h"
#include "app/command_dispatcher.h"
#include "app/startup_arbitration.h"
#include "app/startup_notice.h"
#include "shell/shell.h"

namespace corvane::client {

inline constexpr std::size_t kContextThreadStackBytes = 8388608;
inline constexpr int kStartupFailureExitCode = 101;

// Selects the shell: CORVANE_SHELL=headless or window; by default the window shell when this
// build has one and a display is set, else the headless shell (CORVANE_HEADLESS_PORT,
// CORVANE_HEADLESS_ENDPOINT_FILE configure it).
inline constexpr std::string_view kShellVariable = "CORVANE_SHELL";
inline constexpr std::string_view kHeadlessPortVariable = "CORVANE_HEADLESS_PORT";
inline constexpr std::string_view kHeadlessEndpointFileVariable = "CORVANE_HEADLESS_ENDPOINT_FILE";
std::unique_ptr<shell::Shell> select_shell();
// Whether select_shell looks for the window shell: someone may sit at its screen.
bool window_shell_wanted();

using ContextFactory = std::function<shell::AppContext()>;

struct ClientOptions {
  // The subsystems behind set-up's and the quit's seams.
  ClientSubsystems subsystems;
  // Adds the areas' command bodies to the registry, which already holds the dispatcher's own.
  // A failure (a programming fault) ends start-up with exit code 101.
  std::function<Status(CommandRegistry&)> register_commands;
  // Builds the window shell's "updater" plugin; unset: the plugin is registered by name only and
  // its commands are answered "not available".
  std::function<std::unique_ptr<shell::Plugin>()> updater_plugin;
  // Tests only: answers the commands that the dispatcher does not take.
  shell::CommandHandler extra_commands;
  // Tests only: how long a launch waits for the start-up arbitration mutex; a call right after
  // the arbitration with its outcome (won or not); a call in a losing launch just before it ends.
  std::chrono::milliseconds startup_arbitration_wait = kStartupArbitrationWait;
  std::function<void(bool won)> after_arbitration;
  std::function<void()> before_arbitration_exit;
  // Tests only: how long a start-up notice's message box waits for the person
  // (app/startup_notice.h).
  std::chrono::milliseconds startup_notice_timeout = kStartupNoticeTimeout;
};

int run_client(std::vector<std::string> args, const ContextFactory& generated_app_context,
               ClientOptions options = {});

// Ends the process with `code` (platform::end_process_now): the shared runtime's tasks may still
// run (a quit or a restart soon after start-up), so the process ends without destroying the
// application and the statics they use (the mutexes of the application, of timings, gates and
// logging), which a task could otherwise lock after their destruction (a crash in
// pthread_mutex_lock seen at a restart under wine, the application's mutex on the stack of the
// returned shell run). run_client ends the process so at the end of the shell's run; its own
// callers end it so when run_client returns before (a start that failed before the shell).
// Log lines are written as they come.
[[noreturn]] void end_client_process(int code);

}  // namespace corvane::client
