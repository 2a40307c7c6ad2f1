// The service control manager, client side: register, configure, start, stop (controls), query
// and delete services (OpenSCManagerW, CreateServiceW, ChangeServiceConfigW/2W, StartServiceW,
// ControlService, QueryServiceStatusEx, DeleteService). The service side (the program that runs
// as a service) is service_host.h.
//
// Windows: the system's manager, opened for each call. Stand-in: the services database is a
// folder of the simulated machine, <System32>/config/services/<name>/ (configuration, current
// status, the log of every status report, the service program's output), shared by every process
// of the machine and changed under one lock. Starting a service launches its program detached (it outlives
// the starter), marked so that its dispatcher can connect; controls reach the program's control handler
// through a pipe that its dispatcher serves. A service whose process ended without reporting
// STOPPED is seen as STOPPED with exit code 1067, as the real manager sees a crashed service.
//
// Access: a connection asks for rights on the manager, a service handle for rights on its
// service; both are checked against the access list (the manager's own, or the service's:
// set_access_list, else the one a new service gets) for the caller's account, and a right the list
// does not grant fails with 5 there. Every call through a handle needs its own right among the
// handle's, and the handle's rights are checked again against the service's current list (Windows:
// each call opens the service anew). The stand-in knows the caller from its process's account:
// root stands for the local system account and an elevated administrator, any other account for
// an interactive user.
//
// Errors keep the manager's numbers: 5 access denied, 1056 already running, 1060 does not exist,
// 1061 cannot accept control now, 1062 not active, 1052 control not accepted, 1053 no response in
// time, 1072 marked for deletion, 1073 exists. Blocking; run on the blocking pool in asynchronous
// code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/os_error.h"

namespace corvane::platform {

// Service states (SERVICE_STATUS.dwCurrentState).
enum class ServiceState : std::uint32_t {
  stopped = 1,
  start_pending = 2,
  stop_pending = 3,
  running = 4,
  continue_pending = 5,
  pause_pending = 6,
  paused = 7,
};

// "Stopped", "StartPending", ... ; "Unknown(<n>)" outside 1..7.
std::string service_state_name(std::uint32_t state);

namespace service {
inline constexpr std::uint32_t kWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kAutoStart = 2;
inline constexpr std::uint32_t kDemandStart = 3;
inline constexpr std::uint32_t kErrorNormal = 1;
// Controls.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
// Accepted controls.
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptPauseContinue = 0x2;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;
// Failure action kinds.
inline constexpr std::uint32_t kActionNone = 0;
inline constexpr std::uint32_t kActionRestart = 1;
inline constexpr std::uint32_t kActionReboot = 2;
inline constexpr std::uint32_t kActionRunCommand = 3;
// Access rights of the manager and of a service (the stand-in checks them as Windows does).
inline constexpr std::uint32_t kManagerConnect = 0x0001;
inline constexpr std::uint32_t kManagerCreateService = 0x0002;
inline constexpr std::uint32_t kQueryConfig = 0x0001;
inline constexpr std::uint32_t kChangeConfig = 0x0002;
inline constexpr std::uint32_t kQueryStatus = 0x0004;
inline constexpr std::uint32_t kEnumerateDependents = 0x0008;
inline constexpr std::uint32_t kStart = 0x0010;
inline constexpr std::uint32_t kStop = 0x0020;
inline constexpr std::uint32_t kPauseContinue = 0x0040;
inline constexpr std::uint32_t kInterrogate = 0x0080;
inline constexpr std::uint32_t kUserDefinedControl = 0x0100;
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kReadControl = 0x20000;
inline constexpr std::uint32_t kWriteDac = 0x40000;
inline constexpr std::uint32_t kAllAccess = 0xF01FF;
}  // namespace service

// SERVICE_STATUS: what a service reports (service_host.h) and the manager answers.
struct ServiceStatus {
  std::uint32_t service_type = service::kWin32OwnProcess;
  std::uint32_t current_state = 1;  // ServiceState
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;  // milliseconds
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// SERVICE_STATUS_PROCESS: the status with the service's process id (0 when it has none).
struct ServiceStatusProcess : ServiceStatus {
  std::uint32_t process_id = 0;
  friend bool operator==(const ServiceStatusProcess&, const ServiceStatusProcess&) = default;
};

// A status of `state` with everything else zero.
ServiceStatusProcess service_status_in(ServiceState state,
                                       std::uint32_t service_type = service::kWin32OwnProcess);

struct ServiceConfig {
  std::string display_name{};
  std::string binary_path{};             // the program: a Windows path text or a host path
  std::vector<std::string> arguments{};  // given to the program before any start arguments
  std::uint32_t service_type = service::kWin32OwnProcess;
  std::uint32_t start_type = service::kDemandStart;
  std::uint32_t error_control = service::kErrorNormal;
  std::string account{};  // empty: LocalSystem
};

struct ServiceFailureAction {
  std::uint32_t type = service::kActionNone;
  std::uint32_t delay_ms = 0;
  friend bool operator==(const ServiceFailureAction&, const ServiceFailureAction&) = default;
};

struct ServiceFailureActions {
  std::uint32_t reset_period_s = 0;
  std::string reboot_message{};
  std::string command{};
  std::vector<ServiceFailureAction> actions{};
  friend bool operator==(const ServiceFailureActions&, const ServiceFailureActions&) = default;
};

// Everything the manager keeps about a service (for installers and tests).
struct ServiceRecord {
  std::string name;
  ServiceConfig config;
  std::string description;
  ServiceFailureActions failure_actions;
  bool failure_actions_on_non_crash_failures = false;
  std::string access_list;  // security descriptor text, as given
  bool delete_pending = false;
};

// One status report as the manager recorded it, oldest first.
struct ServiceStatusReport {
  ServiceStatusProcess status;
  bool from_manager = false;  // true for what the manager itself recorded (start, crash)
};

// Durations of the manager; tests shorten them. The system's manager on Windows has its own.
struct ServiceManagerTimings {
  std::chrono::milliseconds dispatcher_connect_timeout{30000};  // StartService waits this long
  std::chrono::milliseconds control_timeout{30000};             // a control handler must answer
  std::chrono::milliseconds lock_timeout{10000};                // the database lock
};
void set_service_manager_timings_for_testing(const ServiceManagerTimings& timings);
ServiceManagerTimings service_manager_timings();

class ServiceHandle;

// What set_failure_actions_flag writes under wine instead of failing.
inline constexpr const char* kWineFailureActionsFlagNote =
    "wine's service manager does not know the failure-actions flag (SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, "
    "error 124); going on as if it were set\n";

// A connection to the local service manager.
class ServiceManager {
 public:
  // Fails when the services database cannot be reached (file errors, e.g. injected faults), and
  // with 5 for rights the manager's list does not grant the caller (creating services needs an
  // administrator).
  static Result<ServiceManager> connect(std::uint32_t access = service::kManagerConnect);

  // Errors: 5 the caller may not create services, 1073 exists, 1072 marked for deletion, 123
  // invalid name, 87 no program.
  Result<ServiceHandle> create_service(std::string_view name, const ServiceConfig& config,
                                       std::uint32_t access = service::kAllAccess) const;
  // Errors: 1060 does not exist, 5 a requested right is not granted, 1072 marked for deletion.
  Result<ServiceHandle> open_service(std::string_view name, std::uint32_t access = service::kAllAccess) const;
};

// The right each call needs: change_config, set_description, set_failure_actions (and start for a
// restart action) and set_failure_actions_flag kChangeConfig; set_access_list kWriteDac;
// query_config kQueryConfig and kReadControl; query_status and status_reports kQueryStatus; start
// kStart; control kStop, kPauseContinue, kInterrogate or kUserDefinedControl by the control;
// remove kDelete.
class ServiceHandle {
 public:
  const std::string& name() const { return name_; }

  Status change_config(const ServiceConfig& config) const;
  Status set_description(std::string_view description) const;
  Status set_failure_actions(const ServiceFailureActions& actions) const;
  // Whether the failure actions apply also when the service stops with an error, not only when
  // its process crashes. wine's manager does not know this setting (error 124): under wine the
  // call writes kWineFailureActionsFlagNote to standard error and succeeds; on Windows and here
  // every failure is returned.
  Status set_failure_actions_flag(bool on_non_crash_failures) const;
  Status set_access_list(std::string_view security_descriptor) const;
  Result<ServiceRecord> query_config() const;

  Result<ServiceStatusProcess> query_status() const;

  // Launches the program and waits until its dispatcher has connected (state START_PENDING).
  // Errors: 1056 not stopped, 1053 the program did not connect in time (it is ended) or ended
  // before connecting, 2 the program is missing.
  Status start(const std::vector<std::string>& arguments = {}) const;

  // Sends a control to the service's handler and returns the status after it. Errors: 1062 not
  // running, 1061 the service is in a pending state, 1052 the control is not accepted, 1053 no
  // answer in time, or the handler's own error number; 87 for Shutdown, which only the system
  // sends.
  Result<ServiceStatusProcess> control(std::uint32_t control) const;

  // Removes the service; a running one is marked for deletion and removed once it stops.
  Status remove() const;

  // Every status report recorded for the service since it was created. Error 50 on Windows,
  // whose manager keeps only the current status.
  Result<std::vector<ServiceStatusReport>> status_reports() const;

 private:
  friend class ServiceManager;
  ServiceHandle(std::string name, std::uint32_t access) : name_(std::move(name)), access_(access) {}
  std::string name_;
  std::uint32_t access_ = 0;
};

}  // namespace corvane::platform
