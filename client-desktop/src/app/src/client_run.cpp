#include "app/client_run.h"

#include <cstdio>
#include <optional>

#include "app/app_state.h"
#include "app/async_runtime.h"
#include "app/client_setup.h"
#include "app/deep_links.h"
#include "app/startup_arbitration.h"
#include "app/startup_notice.h"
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
    platform::write_standard_text(stderr,
                                  "the client could not be started again: " + child.error().message() + "\n");
    return;
  }
  log_info(shell::kProcessLogTarget, "the client was started again", {display_field("pid", child->pid())});
  child->detach();
}

}  // namespace

bool window_shell_wanted() {
  auto wanted = platform::get_env(kShellVariable).value_or("");
  return wanted != "headless" && (wanted == "window" || platform::has_window_display());
}

std::unique_ptr<shell::Shell> select_shell() {
  if (window_shell_wanted()) {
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

void end_client_process(int code) {
  platform::end_process_now(code);
}

int run_client(std::vector<std::string> args, const ContextFactory& generated_app_context,
               ClientOptions options) {
  // A person sees a start-up's end in a message box, unless nobody sits at a screen (the
  // headless shell).
  const bool tell_person = window_shell_wanted();
  const auto notice_timeout = options.startup_notice_timeout;
  auto fail = [&](StartupArbitrationGuard& guard, const std::string& failure) {
    // A new launch must not wait for this one while the person reads why it ended.
    guard.release();
    report_startup_failure(failure, tell_person, notice_timeout);
    return kStartupFailureExitCode;
  };

  StartupArbitrationGuard guard = arbitrate_startup(kStartupMutexName, options.startup_arbitration_wait);
  if (options.after_arbitration) options.after_arbitration(guard.won());
  // A launch that lost the arbitration ends during the build; it must never serve the
  // single-instance pipe, or the winner could hand its command line to it and end as well.
  const bool lost = !guard.won() && !guard.skipped();

  auto registry = make_core_command_registry();
  if (options.register_commands) {
    if (Status registered = options.register_commands(*registry); !registered) {
      return fail(guard, "command registration failed: " + registered.error().message());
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
  // Set when the arbitration plugin ends this launch (a hand-over to the running client ends it
  // before, silently: the running client shows itself).
  auto ended_by_arbitration = std::make_shared<bool>(false);
  if (lost) {
    builder.plugin(make_startup_arbitration_plugin(
        [ended_by_arbitration, before = std::move(options.before_arbitration_exit)] {
          *ended_by_arbitration = true;
          if (before) before();
        }));
  }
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
    return fail(guard, thread_failure->step == platform::ThreadStep::create
                           ? "unable to create thread with 8MiB stack: " + thread_failure->error.message()
                           : "failed to join on thread: " + thread_failure->error.message());
  }
  if (context_failed || !context) {
    // The mutex is abandoned with the process, not released.
    guard.keep_until_process_end();
    report_startup_failure("creating the generated application context failed", tell_person, notice_timeout);
    return kStartupFailureExitCode;
  }

  // What follows the run: the reason of a failed start, a lost arbitration's notice, a restart.
  auto conclude = [&](const Result<int>& code) {
    if (!code) return fail(guard, code.error().message());
    if (*ended_by_arbitration) {
      report_arbitration_loss(
          guard.denied() ? ArbitrationLoss::another_account : ArbitrationLoss::another_instance, tell_person,
          notice_timeout);
      return *code;
    }
    if (auto relaunched = restart->take()) {
      relaunch(guard, *relaunched);
      return *code;
    }
    if (guard.won()) guard.keep_until_process_end();
    return *code;
  };
  // Tasks on the shared runtime may still hold references to the application when its run ends
  // (a command's answer, a watcher's event): the process ends in the end hook, while the
  // application still exists, rather than after the shell has destroyed it.
  builder.on_end([&](const Result<int>& code) { end_client_process(conclude(code)); });

  auto shell = select_shell();
  return conclude(shell->run(std::move(builder), std::move(*context), std::move(args)));
}

}  // namespace corvane::client
