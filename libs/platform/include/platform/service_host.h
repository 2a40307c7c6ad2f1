// The service side of the service control manager: the dispatcher that connects a program to
// the manager (StartServiceCtrlDispatcherW), the control handler registration
// (RegisterServiceCtrlHandlerExW) and status reports (SetServiceStatus). See service_manager.h
// for the manager itself.
//
// A program is connected only when the service manager started it; otherwise the dispatcher
// fails at once with 1063 ("The service process could not connect to the service controller."),
// the "not started as a service" failure, and the program may run on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/service_manager.h"

namespace corvane::platform {

// The service's entry: called on a thread of its own with the start arguments (the service name
// first, as on Windows).
using ServiceMain = std::function<void(std::vector<std::string> arguments)>;

// Connects the process to the manager and runs `service_main` for `service_name`; control
// requests are handled on the calling thread while it runs. Returns when `service_main` has
// returned. Error 1063 when the program was not started by the service manager (or for another
// service name), without calling `service_main`.
Status run_service_dispatcher(std::string_view service_name, ServiceMain service_main);

// Answers a control: 0 (NO_ERROR) or an error number such as 120 (not implemented). Runs on the
// dispatcher's thread; must not block for long.
using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type)>;

class ServiceStatusHandle {
 public:
  const std::string& service_name() const;
  struct State;
  explicit ServiceStatusHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Registers the handler of the service this process runs. Only inside service_main of a
// connected dispatcher (else 1063); the name must be the dispatcher's service (else 1060).
Result<ServiceStatusHandle> register_service_control_handler(std::string_view service_name,
                                                             ServiceControlHandler handler);

// Reports the service's status to the manager, which records it.
Status set_service_status(const ServiceStatusHandle& handle, const ServiceStatus& status);

}  // namespace corvane::platform
