#include "helper_host/helper_daemon.h"

#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/redaction.h"
#include "control_pipe/protocol.h"
#include "files/file_store.h"
#include "files/logging.h"
#include "files/panic_hook.h"
#include "files/rotating_log_file.h"
#include "helper_contracts/helper_paths.h"
#include "helper_host/helper_folder_trust.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/user_accounts.h"
#include "supervisor/command_runner.h"
#include "supervisor/tunnel_identity_copy.h"

namespace corvane::helper {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_helper";

void set_up_logging() {
  std::shared_ptr<SharedLogFile> file;
  auto opened = open_rotating_log(helper_data_dir() / std::string(kHelperLogName), kHelperLogMaxBytes,
                                  kHelperLogMaxFiles);
  if (opened) {
    file = *opened;  // without the file the log goes to standard output only
    (void)platform::set_permissions(helper_data_dir() / std::string(kHelperLogName), kHelperFileMode);
  }
  install_logging(standard_logging_config(std::move(file)));
  install_redacting_panic_hook("windows-helper", "corvane_vpn_helper::file_log");
}

}  // namespace

asio::awaitable<Status> run_helper_daemon(DaemonInputs inputs, HelperRuntime runtime,
                                          DaemonSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  // 1-3. The machine-wide folder (refused when someone else owns it), the log, the panic hook.
  if (Status folder = ensure_helper_data_dir(); !folder) co_return folder;
  // Entries planted while the folder was open to others are moved out of the way before the
  // helper opens or writes any of them (its log first).
  auto set_aside = set_aside_untrusted_helper_entries(helper_data_dir(), kHelperLogMaxFiles);
  if (!set_aside)
    co_return set_aside.error().context("refusing to use helper folder " + helper_data_dir().string());
  if (settings.install_logging) set_up_logging();
  for (const auto& entry : *set_aside) {
    log_warn(kLogTarget, "moved an untrusted entry of the helper folder aside",
             {text_field("name", entry.name), text_field("moved_to", entry.moved_to),
              text_field("reason", entry.reason)});
  }
  const auto pid = static_cast<std::uint32_t>(platform::current_process_id());
  log_info(kLogTarget, "Starting persistent VPN helper daemon (PID " + std::to_string(pid) + ")");

  // 5. The stop signal and its sources.
  auto stop = HelperStopSignal::create();
  asio::co_spawn(executor, run_ctrl_c_listener(stop), asio::detached);
  const bool service_mode = inputs.stop_requests.has_value();
  if (service_mode)
    asio::co_spawn(executor,
                   run_scm_stop_watcher(std::move(*inputs.stop_requests), stop, kScmStopPollInterval),
                   asio::detached);

  // 6. The supervisor and its neighbours.
  HelperServices services = settings.services(runtime);
  auto context = std::make_shared<CommandContext>();
  context->runtime = runtime;
  context->supervisor = services.supervisor;
  context->dns = services.dns;
  context->counters = services.counters;
  context->helper_pid = pid;
  context->profile_of =
      settings.profile_of ? settings.profile_of : ProfileResolver(platform::user_profile_dir_for_user_id);
  context->timings = settings.commands;

  // 7. The control pipe.
  ClaimOutcome claimed = co_await claim_control_pipe(service_mode, settings.listener);
  if (std::holds_alternative<DuplicateExit>(claimed)) co_return Status{};
  if (auto* error = std::get_if<Error>(&claimed)) co_return *error;
  platform::PipeServerInstance instance = std::move(std::get<PipeOwned>(claimed).instance);
  // Identity copies of tunnels that a killed helper left behind (only the helper that owns the
  // pipe runs tunnels, so none of them is in use).
  if (Status removed = remove_tunnel_identity_copies(); !removed) {
    log_warn(kLogTarget, "could not remove leftover tunnel identity copies",
             {text_field("error", removed.error().message())});
  }
  // Temporary files of killed helpers: half-done replacements in the helper folder and the
  // capture files of the commands they were running. Only those whose writer is gone go.
  platform::remove_stale_atomic_temps_in(helper_data_dir(), [](std::string_view) { return true; });
  remove_stale_capture_files();

  // 8. Boot recovery.
  auto dns = services.dns;
  auto recover = [dns] { return dns->load_resolver_recovery_state(); };
  auto recovered = co_await run_blocking(*runtime.blocking, std::move(recover));
  if (!recovered.done())
    co_return Error("helper startup recovery failed: recovery task failed: " + recovered.failure);
  if (!*recovered.value)
    co_return Error("helper startup recovery failed: " + recovered.value->error().message());

  // 9-10. The PID marker and the status file.
  const std::string pid_text = std::to_string(pid);
  if (auto written = write_helper_file_atomically(pid_marker_path(), pid_text); !written) {
    log_warn(kLogTarget, "helper PID marker unavailable; continuing with Named Pipe authority",
             {text_field("error", written.error().message())});
  }
  const std::string status = encode_helper_reply(HelperReply{.status = "idle", .helper_pid = pid});
  if (auto written = write_helper_file_atomically(status_file_path(), status); !written) {
    log_warn(
        kLogTarget,
        "helper status atomic write unavailable; retaining previous complete status; IPC remains "
        "authoritative",
        {text_field("path", status_file_path().string()), text_field("error", written.error().message())});
  }

  // 11-12. Readiness.
  if (inputs.report_ready) {
    auto report = std::exchange(inputs.report_ready, nullptr);
    if (Status reported = report(); !reported) co_return reported;
  }
  log_info(kLogTarget, "Helper ready (idle), listening on Named Pipe: " + std::string(kControlPipeName));

  // 13. Serve until the stop signal is seen.
  co_await serve_control_pipe(std::move(instance), context, stop, settings.listener, settings.session);

  // Shutdown.
  if (inputs.report_stop_pending) {
    auto report = std::exchange(inputs.report_stop_pending, nullptr);
    if (auto reported = report(); !reported) {
      log_warn(kLogTarget, "could not report StopPending to SCM",
               {text_field("error", reported.error().message())});
    }
  }
  log_info(kLogTarget, "Shutting down helper...");
  Status stopped = co_await services.supervisor->stop_tunnel_locked();
  (void)remove_file_with_retry(status_file_path());
  (void)remove_file_with_retry(pid_marker_path());
  if (stopped) {
    log_info(kLogTarget, "VPN helper stopped cleanly");
    co_return Status{};
  }
  log_error(kLogTarget, "VPN helper stopped with incomplete platform cleanup",
            {text_field("error", stopped.error().message())});
  co_return stopped;
}

Status run_helper_daemon_to_completion(DaemonInputs inputs, DaemonSettings settings) {
  asio::io_context io(1);
  asio::thread_pool blocking(std::max(2u, std::thread::hardware_concurrency()));
  std::optional<Status> result;
  asio::co_spawn(
      io,
      run_helper_daemon(std::move(inputs), HelperRuntime{io.get_executor(), &blocking}, std::move(settings)),
      [&](std::exception_ptr failure, Status status) {
        if (failure) {
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            status = Error("helper daemon task failed: " + redact_sensitive_line(e.what()));
          } catch (...) {
            status = Error("helper daemon task failed: unknown failure");
          }
        }
        result = std::move(status);
        io.stop();
      });
  io.run();
  // Sessions and stop sources still running are dropped with the io_context; blocking jobs that
  // are still running finish first.
  blocking.join();
  return result.value_or(Error("helper daemon did not finish"));
}

}  // namespace corvane::helper
