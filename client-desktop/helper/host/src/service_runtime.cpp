/*
 * Runs the daemon as a Windows service and reports its state to the service manager. service_main
 * registers the control handler, reports start pending, then gives the daemon a stop channel and
 * callbacks for reporting running and stop pending; stopped is reported once the daemon returns.
 * The control handler only sends on the channel, leaving the shutdown work to the daemon. A
 * separate watchdog ends the process when an elevated operation overruns its budget.
 */
#include "helper_host/service_runtime.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "files/logging.h"
#include "platform/service_host.h"

namespace corvane::helper {

namespace {

constexpr std::string_view kServiceLogTarget = "corvane_vpn_helper::win_service";

platform::ServiceStatus status_report(platform::ServiceState state, std::uint32_t accepted,
                                      std::uint32_t check_point, std::uint32_t wait_hint) {
  platform::ServiceStatus status;
  status.current_state = static_cast<std::uint32_t>(state);
  status.controls_accepted = accepted;
  status.check_point = check_point;
  status.wait_hint = wait_hint;
  return status;
}

}  // namespace

std::uint32_t service_control_handler(const StopRequestChannel::Sender& stop_requests,
                                      std::uint32_t control) {
  switch (control) {
    case platform::service::kControlStop:
    case platform::service::kControlShutdown:
      (void)stop_requests.send();
      return 0;
    case platform::service::kControlInterrogate:
      return 0;
    default:
      return platform::os_error::kCallNotImplemented;
  }
}

void service_main(std::vector<std::string> arguments, DaemonSettings settings) {
  (void)arguments;  // start parameters change nothing
  auto [sender, receiver] = StopRequestChannel::create();
  // Copies of the handler share one sender through this pointer, and it lives as long as any of
  // them.
  auto handler_context = std::make_shared<StopRequestChannel::Sender>(std::move(sender));
  auto registered = platform::register_service_control_handler(
      kHelperServiceName, [handler_context](std::uint32_t control, std::uint32_t) {
        return service_control_handler(*handler_context, control);
      });
  // Without a registered handler there is no status handle to report through, so the failure can
  // only be logged.
  if (!registered) {
    log_error(
        kServiceLogTarget,
        std::string("Service failed: Failed to register service control handler: ") + kServiceCallErrorText,
        {text_field("error", registered.error().message())});
    return;
  }
  const platform::ServiceStatusHandle handle = *registered;
  // No controls are accepted while starting; stop and shutdown are accepted from the running
  // report on.
  if (auto started = platform::set_service_status(
          handle, status_report(platform::ServiceState::start_pending, 0, 1, kStartPendingWaitHintMs));
      !started) {
    log_error(kServiceLogTarget,
              std::string("Service failed: Failed to set service status: ") + kServiceCallErrorText,
              {text_field("error", started.error().message())});
    return;
  }

  DaemonInputs inputs;
  inputs.stop_requests.emplace(std::move(receiver));
  inputs.report_ready = [handle]() -> Status {
    auto reported = platform::set_service_status(
        handle, status_report(platform::ServiceState::running,
                              platform::service::kAcceptStop | platform::service::kAcceptShutdown, 0, 0));
    if (!reported) return Error(std::string("Failed to report helper readiness: ") + kServiceCallErrorText);
    return {};
  };
  // Accepts no controls again, so Windows delivers no second stop while the daemon winds down.
  inputs.report_stop_pending = [handle]() -> Status {
    auto reported = platform::set_service_status(
        handle, status_report(platform::ServiceState::stop_pending, 0, 1, kStopPendingWaitHintMs));
    if (!reported) return Error(std::string("Failed to report helper shutdown: ") + kServiceCallErrorText);
    return {};
  };
  Status result = run_helper_daemon_to_completion(std::move(inputs), std::move(settings));

  platform::ServiceStatus stopped = status_report(platform::ServiceState::stopped, 0, 0, 0);
  if (!result) {
    // Windows reads the service-specific code only when win32_exit_code holds this value. Being
    // non-zero, it also lets the failure actions set at install restart the service.
    stopped.win32_exit_code = platform::os_error::kServiceSpecificError;
    stopped.service_specific_exit_code = kServiceSpecificDaemonFailure;
  }
  if (auto reported = platform::set_service_status(handle, stopped); !reported) {
    log_error(kServiceLogTarget, "failed to report final service status",
              {text_field("error", reported.error().message())});
  }
  if (!result) log_error(kServiceLogTarget, "Service failed: " + result.error().message());
}

// Sleeps through the whole budget and reads done once at the end, so it holds its thread even when
// the operation finishes early.
void elevated_operation_watchdog(std::shared_ptr<std::atomic<bool>> done, std::chrono::milliseconds budget) {
  std::this_thread::sleep_for(budget);
  if (done->load()) return;
  // The budget is cut to whole seconds: 90500 ms is printed as 90.
  const std::string line = "Elevated helper operation exceeded " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(budget).count()) +
                           " seconds; terminating safely\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers, so a stuck operation cannot hold up the exit; the
  // message is flushed first for the same reason.
  std::_Exit(kElevatedOperationTimeoutExitCode);
}

}  // namespace corvane::helper
