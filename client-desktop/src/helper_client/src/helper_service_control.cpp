/*
 * Reads, starts and stops the Windows helper service through the service control manager. The
 * plain functions block their thread: each opens its own handle with the rights it needs, queries
 * the state, and start and stop then poll in wait_for_helper_service_state until the target state
 * or a deadline. The coroutines wrap them for callers that must not block: reads pass through a
 * gated, timed read, and start and stop share one gate so that they do not overlap. Every pause
 * and limit comes from helper_client_timings.
 */
#include "helper_client/helper_service_control.h"

#include <algorithm>
#include <thread>

#include "app/blocking.h"
#include "app/gate.h"
#include "app/timed_read.h"
#include "files/logging.h"
#include "helper_client/helper_client_timings.h"
#include "helper_client/within.h"
#include "platform/os_error.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace svc = platform::service;

constexpr std::string_view kLogTarget = "corvane_vpn_client::helper_client";
constexpr std::string_view kServiceGate = "Windows service";

// The error keeps the system's number of its cause (callers tell a refusal, 5, from the rest).
Error cause(std::string_view prefix, const Error& error) {
  return Error(std::string(prefix) + std::string(kServiceCallErrorText), error.os_code());
}

// The range check comes before any cast to HelperServiceState, so the comparisons and the switch
// further down work on one of the seven known states. A value of 0 or 8 is refused.
bool valid_state(std::uint32_t state) {
  return state >= 1 && state <= 7;
}

// A status query whose state is one of the seven, else the cause text.
Result<platform::ServiceStatusProcess> query(const platform::ServiceHandle& service,
                                             std::string_view prefix) {
  auto status = service.query_status();
  if (!status) return cause(prefix, status.error());
  if (!valid_state(status->current_state)) return Error(std::string(prefix) + "invalid service status value");
  return *status;
}

// Opens the helper service with the given rights. A caller that passes missing learns of an absent
// service through that flag; the flag is only set to true here, so it has to start as false.
// Without it, an absent service is an ordinary error under the open prefix.
Result<platform::ServiceHandle> open_service(std::uint32_t access, std::string_view connect_prefix,
                                             std::string_view open_prefix, bool* missing = nullptr) {
  auto manager = platform::ServiceManager::connect(svc::kManagerConnect);
  if (!manager) return cause(connect_prefix, manager.error());
  auto service = manager->open_service(kHelperServiceName, access);
  if (!service) {
    if (missing != nullptr && service.error().is_os(platform::os_error::kServiceDoesNotExist)) {
      *missing = true;
      // The result has to be an error because there is no handle to return; a caller that passed
      // the flag tests the flag first and drops this text.
      return Error("missing");
    }
    return cause(open_prefix, service.error());
  }
  return std::move(*service);
}

bool is_stopped_clean(const platform::ServiceStatus& status) {
  return status.win32_exit_code == 0;
}

}  // namespace

std::string helper_service_state_name(HelperServiceState state) {
  return platform::service_state_name(static_cast<std::uint32_t>(state));
}

// The service's own code has meaning only when the Win32 code is the marker for a service-specific
// error. A Win32 code of 0 therefore gives "Win32(0)", whatever the specific field holds.
std::string service_exit_code_text(const platform::ServiceStatus& status) {
  if (status.win32_exit_code == static_cast<std::uint32_t>(platform::os_error::kServiceSpecificError)) {
    return "ServiceSpecific(" + std::to_string(status.service_specific_exit_code) + ")";
  }
  return "Win32(" + std::to_string(status.win32_exit_code) + ")";
}

std::string format_service_stop_error(std::string_view error) {
  return "service did not stop before restart: " + std::string(error);
}

// Has three outcomes: a state, an empty optional when the service is not installed, and an error
// when the manager, the service or its status cannot be read.
Result<std::optional<HelperServiceState>> inspect_helper_service() {
  bool missing = false;
  auto service = open_service(svc::kQueryStatus, "Cannot connect to Windows Service Manager: ",
                              "Cannot inspect Windows helper service: ", &missing);
  // The flag is tested before the result, since a missing service also comes back as an error and
  // would otherwise be reported as a failure.
  if (missing) return std::optional<HelperServiceState>();
  if (!service) return std::move(service).error();
  CORVANE_TRY(auto status, query(*service, "Cannot query Windows helper service status: "));
  return std::optional<HelperServiceState>(static_cast<HelperServiceState>(status.current_state));
}

// Passes no missing flag, so here an absent service is an error, unlike in inspect_helper_service.
// The empty optional means the service exists but has no usable process id.
Result<std::optional<std::uint32_t>> query_helper_service_pid() {
  CORVANE_TRY(auto service, open_service(svc::kQueryStatus, "Cannot connect to Windows Service Manager: ",
                                         "Cannot inspect Windows helper service identity: "));
  CORVANE_TRY(auto status, query(service, "Cannot query Windows helper service identity: "));
  // An id counts only in the running state; one seen while the service is starting or stopping is
  // left out, and 0 is not a process of the service.
  if (status.current_state == static_cast<std::uint32_t>(HelperServiceState::running) &&
      status.process_id != 0) {
    return std::optional<std::uint32_t>(status.process_id);
  }
  return std::optional<std::uint32_t>();
}

// Polls until the service is in the target state. The handle needs the query right. Each round
// sleeps before it asks, so even a service already there costs one poll interval, and a deadline
// of zero goes straight to the final query.
Status wait_for_helper_service_state(const platform::ServiceHandle& service, HelperServiceState target,
                                     milliseconds deadline_after) {
  const auto timings = helper_client_timings();
  const auto deadline = Clock::now() + deadline_after;
  const std::string target_name = helper_service_state_name(target);
  // These two describe the current run of failed queries and are reset together by the next good
  // one, so scattered failures do not add up.
  std::uint8_t failures = 0;
  std::optional<Clock::time_point> first_failure;
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(timings.service_poll);
    auto status = query(service, "");
    if (!status) {
      // Stops at 255 because a wrap to 0 would make a long run of failures look like a new one.
      if (failures < 255) ++failures;
      if (!first_failure) first_failure = Clock::now();
      const auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - *first_failure);
      // Both limits must be met. Three failures in quick succession go on polling until the window
      // has passed, and a single slow failure is not enough either.
      if (failures >= 3 && spent >= timings.status_failure_window) {
        return Error("query service status failed " + std::to_string(failures) + " consecutive times over " +
                     std::to_string(spent.count()) + "ms: " + status.error().message());
      }
      continue;
    }
    failures = 0;
    first_failure.reset();
    const auto state = static_cast<HelperServiceState>(status->current_state);
    if (state == target) return {};
    // Only a wait for running ends early. A service that has stopped will not get there by itself,
    // and its exit code says more than a timeout would.
    if (target == HelperServiceState::running && state == HelperServiceState::stopped) {
      return Error("service stopped during startup (exit_code=" + service_exit_code_text(*status) + ")");
    }
  }
  const std::string head =
      "service did not reach " + target_name + " within " + std::to_string(deadline_after.count()) + "ms";
  auto last = query(service, "");
  if (!last) return Error(head + "; final status query failed: " + last.error().message());
  // The final query decides: a service that reached the target just at the deadline is there.
  if (static_cast<HelperServiceState>(last->current_state) == target) return {};
  return Error(head + " (state=" + platform::service_state_name(last->current_state) + ", checkpoint=" +
               std::to_string(last->check_point) + ", wait_hint_ms=" + std::to_string(last->wait_hint) +
               ", exit_code=" + service_exit_code_text(*last) + ")");
}

// Stops the service and blocks until it has stopped or the stop wait is over. A service that is
// already stopped is a success without a control request, and its old exit code is not examined.
Status stop_helper_service() {
  const auto timings = helper_client_timings();
  CORVANE_TRY(auto service, open_service(svc::kStop | svc::kQueryStatus,
                                         "SC Manager connect failed: ", "Cannot open service: "));
  CORVANE_TRY(auto status, query(service, "Query failed: "));
  const auto state = static_cast<HelperServiceState>(status.current_state);
  if (state == HelperServiceState::stopped) return {};
  // A service that is already stopping gets no second request; the call just joins the wait.
  if (state != HelperServiceState::stop_pending) {
    auto controlled = service.control(svc::kControlStop);
    if (!controlled) {
      // The service can end between the query and the request. That is the wanted result, so the
      // code goes on to the wait, which confirms the stopped state.
      if (controlled.error().is_os(platform::os_error::kServiceNotActive)) {
        log_info(kLogTarget, "Windows helper service stopped before the control request arrived");
      } else {
        return cause("Cannot stop service: ", controlled.error());
      }
    }
  }
  CORVANE_TRY_STATUS(wait_for_helper_service_state(service, HelperServiceState::stopped, timings.stop_wait));
  // The wait reports only that the state was reached, so the exit code needs a query of its own.
  CORVANE_TRY(auto stopped, query(service, "query stopped service status failed: "));
  if (!is_stopped_clean(stopped)) {
    return Error("service stopped with incomplete cleanup (exit_code=" + service_exit_code_text(stopped) +
                 ")");
  }
  return {};
}

// Brings the service to running from whatever state it is in and blocks until it is there. It
// succeeds at once when the service already runs.
Status start_helper_service() {
  const auto timings = helper_client_timings();
  CORVANE_TRY(auto service, open_service(svc::kStart | svc::kQueryStatus,
                                         "SC Manager connect failed: ", "Cannot open service: "));
  CORVANE_TRY(auto status, query(service, "Query failed: "));
  switch (static_cast<HelperServiceState>(status.current_state)) {
    case HelperServiceState::running:
      return {};
    // The service is already on its way to running, so a start request is not sent and only the
    // wait remains.
    case HelperServiceState::start_pending:
    case HelperServiceState::continue_pending:
      return wait_for_helper_service_state(service, HelperServiceState::running, timings.start_wait);
    // The stop has to finish before a new start is asked for. If it does not, the error says that
    // the stop, not the start, went wrong.
    case HelperServiceState::stop_pending:
      if (auto stopped =
              wait_for_helper_service_state(service, HelperServiceState::stopped, timings.stop_wait);
          !stopped) {
        return Error(format_service_stop_error(stopped.error().message()));
      }
      break;
    default:
      break;
  }
  if (auto started = service.start(); !started) {
    // Another process may start the service after the query above. That counts as started, but the
    // wait below still has to see it running.
    if (started.error().is_os(platform::os_error::kServiceAlreadyRunning)) {
      log_info(kLogTarget, "Windows helper service was started by a concurrent SCM owner");
    } else {
      return cause("Cannot start service: ", started.error());
    }
  }
  return wait_for_helper_service_state(service, HelperServiceState::running, timings.start_wait);
}

// Makes at most three attempts, with a pause after the first and the second failure, all inside
// one overall budget. A missing service is a good answer and is not retried.
asio::awaitable<Result<std::optional<HelperServiceState>>> inspect_helper_service_with_retries() {
  const auto timings = helper_client_timings();
  const auto deadline = Clock::now() + timings.inspection_budget;
  const std::string budget = std::to_string(timings.inspection_budget.count());
  std::uint8_t failures = 0;
  // Clamped at zero, as the deadline may have passed. The cast drops fractions, so less than one
  // millisecond left counts as nothing left.
  auto remaining = [&] {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : milliseconds(0);
  };
  auto exhausted = [&] {
    return "Windows service inspection exhausted its " + budget + "ms retry budget after " +
           std::to_string(failures) + " failed attempts";
  };
  for (;;) {
    if (remaining().count() == 0) co_return Error(exhausted());
    // An attempt has its own limits for the gate and the read, and within also cuts it at what is
    // left of the whole budget. An empty attempt means that cut came first.
    auto attempt = co_await within(
        remaining(), timed_gated_read<std::optional<HelperServiceState>>(
                         read_gate(kServiceGate), "Windows service inspection", timings.service_gate_wait,
                         timings.service_read_timeout, [] { return inspect_helper_service(); }));
    if (!attempt) co_return Error(exhausted());
    if (attempt->ok()) co_return std::move(*attempt);
    const std::string error = attempt->error().message();
    if (failures < 255) ++failures;
    // Failures 1 and 2 lead to a pause and another try; failure 3 ends the loop with its own error
    // text.
    if (failures > 2) {
      co_return Error("Windows service inspection failed after " + std::to_string(failures) +
                      " attempts: " + error);
    }
    const milliseconds backoff =
        failures == 1 ? timings.inspection_first_backoff : timings.inspection_second_backoff;
    log_warn(kLogTarget, "transient Windows service inspection failure; retrying",
             {display_field("attempt", static_cast<int>(failures)), text_field("error", error)});
    // A pause that would use up the budget is not begun. With 80 ms left and a pause of 100 ms,
    // the caller gets the last error now instead of an exhausted budget later.
    if (remaining() <= backoff) co_return Error(exhausted() + "; last error: " + error);
    co_await sleep_for(backoff);
  }
}

// Makes a single attempt without retries, and names the same read gate as the inspection.
asio::awaitable<Result<std::optional<std::uint32_t>>> query_helper_service_pid_timed() {
  const auto timings = helper_client_timings();
  co_return co_await timed_gated_read<std::optional<std::uint32_t>>(
      read_gate(kServiceGate), "Windows service identity", timings.service_gate_wait,
      timings.service_read_timeout, [] { return query_helper_service_pid(); });
}

// Runs blocking work on a worker and waits for it for a limited time. The operation word goes into
// every error made here, while an error of the work itself passes through unchanged.
asio::awaitable<Status> timed_service_operation(std::string operation, std::function<Status()> work) {
  // Created on the first call and shared by all later ones, so a start also waits for a stop that
  // is still running, and the reverse.
  static const std::shared_ptr<Gate> gate = Gate::create();
  const auto timings = helper_client_timings();
  const std::string prefix = "Windows service " + operation;
  auto acquired = co_await gate->acquire_until(Clock::now() + timings.service_operation_gate_wait);
  if (acquired.outcome == Gate::Outcome::timed_out)
    co_return Error(prefix + " is still busy from an earlier operation");
  if (acquired.outcome == Gate::Outcome::closed) co_return Error(prefix + " operation gate is unavailable");
  // The permit goes with the work, not with this coroutine. After a timeout the work may still be
  // running, and the next operation then finds the gate busy instead of running beside it.
  auto call = start_blocking_with<Status>(std::move(work), std::move(acquired.permit));
  // Neither a value nor a failure in the outcome means the time ran out. That ends the wait only
  // and says nothing about how the work will end.
  auto outcome = co_await call.wait(Clock::now() + timings.service_operation_timeout);
  if (outcome.value) co_return std::move(*outcome.value);
  if (outcome.failure) co_return Error(prefix + " worker failed: " + *outcome.failure);
  co_return Error(prefix + " timed out after " + std::to_string(timings.service_operation_timeout.count()) +
                  "ms");
}

asio::awaitable<Status> stop_helper_service_timed() {
  co_return co_await timed_service_operation("stop", [] { return stop_helper_service(); });
}

asio::awaitable<Status> start_helper_service_timed() {
  co_return co_await timed_service_operation("start", [] { return start_helper_service(); });
}

}  // namespace corvane::client
