// What the service manager's implementations share on every system: status values and their
// names, service names, and the durations tests shorten.
#include "service_manager_common.h"

#include <mutex>

#include "platform/os_error.h"
#include "platform/service_manager.h"

namespace corvane::platform {

namespace {

// Guards timings, which is copied in and out as a whole, so a reader does not see half of a
// change.
std::mutex timings_mutex;
ServiceManagerTimings timings;

}  // namespace

ServiceStatusProcess service_status_in(ServiceState state, std::uint32_t service_type) {
  // Fields not set here keep the defaults of ServiceStatusProcess.
  ServiceStatusProcess status;
  status.service_type = service_type;
  status.current_state = static_cast<std::uint32_t>(state);
  return status;
}

std::string service_state_name(std::uint32_t state) {
  switch (state) {
    case 1:
      return "Stopped";
    case 2:
      return "StartPending";
    case 3:
      return "StopPending";
    case 4:
      return "Running";
    case 5:
      return "ContinuePending";
    case 6:
      return "PausePending";
    case 7:
      return "Paused";
    default:
      // A number outside 1 to 7 still gives a text, such as "Unknown(9)", so callers need not
      // check it first.
      return "Unknown(" + std::to_string(state) + ")";
  }
}

// An empty name, a long one and one with a slash give the same code, so callers cannot tell them
// apart by it.
Status validate_service_name(std::string_view name) {
  if (name.empty() || name.size() > 256 || name.find_first_of("/\\") != std::string_view::npos) {
    return make_os_error(os_error::kInvalidName);
  }
  return {};
}

void set_service_manager_timings_for_testing(const ServiceManagerTimings& value) {
  std::lock_guard lock(timings_mutex);
  timings = value;
}

// Returns a copy, so a caller works with one consistent set even when a test changes the timings
// meanwhile.
ServiceManagerTimings service_manager_timings() {
  std::lock_guard lock(timings_mutex);
  return timings;
}

}  // namespace corvane::platform
