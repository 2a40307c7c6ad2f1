#include "app/client_run.h"

#include <cstdio>
#include <optional>

#include "app/app_state.h"
#include "app/async_runtime.h"
#include "app/client_setup.h"
#include "app/deep_links.h"
#include "app/startup_arbitration.h"
#include "app/window_restore.h"
#include "files/logging.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/window_host.h"
#include "shell/headless_shell.h"
#include "shell/single_instance.h"
#include "shell/system_plugins.h"

namespace corvane::client {
namespace {

// A platform plugin that this build registers by name only.
class NamedPlugin final : public shell::Plugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  Status initialize(shell::App&) override { return {}; }

 private:
  std::string name_;
};

void report(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Starts the client again after this one ended for a restart. The application has closed the
// single-instance pipe and every plugin has ended as on a quit; the start-up mutex is given back
// first, so the new process wins the arbitration at once instead of waiting for this one to be
// gone (and losing when that takes longer than the arbitration wait).
void relaunch(StartupArbitrationGuard& guard, const platform::ProcessOptions& options) {
  guard.release();
  auto child = platform::spawn_process(options);
  if (!child) {
    log_error(shell::kProcessLogTarget, "the client could not be started again",
              {text_field("error", child.error().message())});
    report("the client could not be started again: " + child.error().message());
    return;
  }
  log_info(shell::kProcessLogTarget, "the client was started again", {display_field("pid", child->pid())});
  child->detach();
}

}  // namespace

std::unique_ptr<shell::Shell> select_shell() {
  auto wanted = platform::get_env(kShellVariable).value_or("");
  if (wanted != "headless" && (wanted == "window" || platform::has_window_display())) {
    if (auto window = shell::make_window_shell()) return window;
  }
  shell::HeadlessOptions options;
  if (auto port = platform::get_env(kHeadlessPortVariable)) {
    try {
      int value = std::stoi(*port);
      if (value >= 0 && value <= 65535) options.port = static_cast<std::uint16_t>(value);
    } catch (const std::exception&) {
    }
  }
  if (auto file = platform::get_env(kHeadlessEndpointFileVariable); file && !file->empty()) {
    options.endpoint_file = std::filesystem::path(*file);
  }
  return shell::make_headless_shell(std::move(options));
}

int run_client(std::vector<std::string> args, const ContextFactory& generated_app_context,
               ClientOptions options) {
  StartupArbitrationGuard guard = arbitrate_startup(kStartupMutexName, options.startup_arbitration_wait);
  if (options.after_arbitration) options.after_arbitration(guard.won());
  // A launch that lost the arbitration ends during the build; it must never serve the
  // single-instance pipe, or the winner could hand its command line to it and end as well.
  const bool lost = !guard.won() && !guard.skipped();

  auto registry = make_core_command_registry();
  if (options.register_commands) {
    if (Status registered = options.register_commands(*registry); !registered) {
      report("command registration failed: " + registered.error().message());
      return kStartupFailureExitCode;
    }
  }
  auto dispatcher =
      std::make_shared<const CommandDispatcher>(std::move(registry), shared_runtime().executor());

  shell::AppBuilder builder;
  builder.plugin(shell::make_single_instance_plugin(
      shared_runtime().executor(),
      [](shell::App& app, const shell::SecondLaunch& launch) {
        handle_second_instance_args(app, launch.args, launch.working_directory);
      },
      {}, lost ? shell::SingleInstanceRole::hand_over_only : shell::SingleInstanceRole::serve_or_hand_over));
  builder.plugin(shell::make_deep_link_plugin());
  if (lost) builder.plugin(make_startup_arbitration_plugin(options.before_arbitration_exit));
  builder.plugin(std::make_unique<NamedPlugin>("shell"));
  builder.plugin(shell::make_os_plugin());
  builder.plugin(shell::make_opener_plugin());
  builder.plugin(options.updater_plugin ? options.updater_plugin()
                                        : std::make_unique<NamedPlugin>("updater"));
  auto restart = std::make_shared<shell::RelaunchRequest>();
  builder.plugin(shell::make_process_plugin(restart));
  builder.manage_shared(std::make_shared<TrayRuntimeState>());
  builder.manage_shared(std::make_shared<OAuthServerRegistry>());
  builder.manage_shared(std::make_shared<ClientSubsystems>(std::move(options.subsystems)));
  builder.on_page_load(on_main_page_load)
      .setup(setup_app)
      .on_window_event(on_main_window_event)
      .invoke_handler(make_command_handler(std::move(dispatcher), std::move(options.extra_commands)));

  std::optional<shell::AppContext> context;
  bool context_failed = false;
  auto thread_failure =
      platform::run_thread_with_stack("generated-app-context", kContextThreadStackBytes, [&] {
        try {
          context = generated_app_context();
        } catch (...) {
          context_failed = true;
        }
      });
  if (thread_failure) {
    report(thread_failure->step == platform::ThreadStep::create
               ? "unable to create thread with 8MiB stack: " + thread_failure->error.message()
               : "failed to join on thread: " + thread_failure->error.message());
    return kStartupFailureExitCode;
  }
  if (context_failed || !context) {
    report("creating the generated application context failed");
    guard.keep_until_process_end();
    return kStartupFailureExitCode;
  }

  auto shell = select_shell();
  Result<int> code = shell->run(std::move(builder), std::move(*context), std::move(args));
  if (!code) {
    report(code.error().message());
    return kStartupFailureExitCode;  // the guard releases the mutex on the way out
  }
  if (auto options = restart->take()) {
    relaunch(guard, *options);
    return *code;
  }
  if (guard.won()) guard.keep_until_process_end();
  return *code;
}

}  // namespace corvane::client
