// The service side: StartServiceCtrlDispatcherW with one own-process service,
// RegisterServiceCtrlHandlerExW and SetServiceStatus.
#include "platform/service_host.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/os_error.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform {

struct ServiceStatusHandle::State {
  std::string service_name;
  SERVICE_STATUS_HANDLE handle = nullptr;
};

namespace {

// The process's one dispatcher (a process runs one service).
struct Dispatcher {
  std::mutex mutex;
  std::condition_variable changed;
  bool active = false;          // StartServiceCtrlDispatcherW is running
  bool main_running = false;    // the service's main is running
  std::string dispatched_name;  // the name the manager started the service under
  ServiceMain main;
  ServiceControlHandler handler;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  bool stopped_reported = false;
  // The system takes one dispatcher call per process: once it said that the manager did not
  // start this process, later calls get that answer again.
  std::optional<DWORD> not_a_service;
};

Dispatcher& dispatcher() {
  static Dispatcher* instance = new Dispatcher();  // never destroyed: service threads may outlive statics
  return *instance;
}

bool same_name(std::string_view a, std::string_view b) {
  auto wide_a = win32::to_wide(a);
  auto wide_b = win32::to_wide(b);
  return wide_a && wide_b &&
         ::CompareStringOrdinal(wide_a->data(), static_cast<int>(wide_a->size()), wide_b->data(),
                                static_cast<int>(wide_b->size()), TRUE) == CSTR_EQUAL;
}

DWORD WINAPI handle_control(DWORD control, DWORD event_type, LPVOID, LPVOID) {
  ServiceControlHandler handler;
  {
    std::lock_guard lock(dispatcher().mutex);
    handler = dispatcher().handler;
  }
  if (!handler) return ERROR_CALL_NOT_IMPLEMENTED;
  return handler(control, event_type);
}

void WINAPI run_service_main(DWORD argc, LPWSTR* argv) {
  Dispatcher& d = dispatcher();
  std::vector<std::string> arguments;
  for (DWORD i = 0; i < argc; ++i) arguments.push_back(win32::to_utf8_lossy(argv[i]));
  ServiceMain main;
  {
    std::lock_guard lock(d.mutex);
    d.main_running = true;
    d.dispatched_name = arguments.empty() ? std::string() : arguments.front();
    main = d.main;
  }
  main(std::move(arguments));
  SERVICE_STATUS_HANDLE unfinished = nullptr;
  {
    std::lock_guard lock(d.mutex);
    if (!d.stopped_reported) unfinished = d.status_handle;
  }
  // A main that returns without reporting STOPPED ended the service all the same: say so, as the
  // manager would see a service process that ended, or the dispatcher would wait forever.
  if (unfinished != nullptr) {
    SERVICE_STATUS stopped{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_PROCESS_ABORTED, 0, 0, 0};
    ::SetServiceStatus(unfinished, &stopped);
  }
  std::lock_guard lock(d.mutex);
  d.main_running = false;
  d.changed.notify_all();
}

}  // namespace

const std::string& ServiceStatusHandle::service_name() const {
  return state_->service_name;
}

Status run_service_dispatcher(std::string_view service_name, ServiceMain service_main) {
  CORVANE_TRY(std::wstring name, win32::to_wide(service_name));
  Dispatcher& d = dispatcher();
  {
    std::lock_guard lock(d.mutex);
    if (d.active) return make_os_error(os_error::kServiceAlreadyRunning);
    if (d.not_a_service) return win32::win32_error(*d.not_a_service);
    d.active = true;
    d.main = std::move(service_main);
    d.handler = nullptr;
    d.status_handle = nullptr;
    d.stopped_reported = false;
  }
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), run_service_main}, {nullptr, nullptr}};
  const bool dispatched = ::StartServiceCtrlDispatcherW(table) != 0;
  const DWORD error = ::GetLastError();
  // The dispatcher returns once the service reported STOPPED; its main may still be finishing.
  std::unique_lock lock(d.mutex);
  d.changed.wait(lock, [&d] { return !d.main_running; });
  d.active = false;
  d.handler = nullptr;
  d.status_handle = nullptr;
  if (!dispatched) {
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) d.not_a_service = error;
    return win32::win32_error(error);
  }
  return {};
}

Result<ServiceStatusHandle> register_service_control_handler(std::string_view service_name,
                                                             ServiceControlHandler handler) {
  Dispatcher& d = dispatcher();
  {
    std::lock_guard lock(d.mutex);
    if (!d.active || !d.main_running) return make_os_error(os_error::kFailedServiceControllerConnect);
    if (!same_name(service_name, d.dispatched_name)) return make_os_error(os_error::kServiceDoesNotExist);
    d.handler = std::move(handler);
  }
  CORVANE_TRY(std::wstring name, win32::to_wide(service_name));
  const SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(name.c_str(), handle_control, nullptr);
  if (handle == nullptr) return win32::last_win32_error();
  {
    std::lock_guard lock(d.mutex);
    d.status_handle = handle;
  }
  return ServiceStatusHandle(std::make_shared<ServiceStatusHandle::State>(
      ServiceStatusHandle::State{std::string(service_name), handle}));
}

Status set_service_status(const ServiceStatusHandle& handle, const ServiceStatus& status) {
  if (!handle.state() || handle.state()->handle == nullptr) return make_os_error(os_error::kInvalidHandle);
  SERVICE_STATUS raw{status.service_type,
                     status.current_state,
                     status.controls_accepted,
                     status.win32_exit_code,
                     status.service_specific_exit_code,
                     status.check_point,
                     status.wait_hint};
  if (status.current_state == SERVICE_STOPPED) {
    // Recorded first: the dispatcher may return, and the process end, as soon as it is reported.
    std::lock_guard lock(dispatcher().mutex);
    dispatcher().stopped_reported = true;
  }
  if (!::SetServiceStatus(handle.state()->handle, &raw)) return win32::last_win32_error();
  return {};
}

}  // namespace corvane::platform
