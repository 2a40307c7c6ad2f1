// Bringing the installed helper service to Running and waiting for it.
//
// The helper service reports Running only once its control pipe accepts connections, so a
// Running service can be reached by the desktop client.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::helper {

struct ServiceReadinessTimings {
  std::chrono::milliseconds deadline{45000};
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds pipe_answer{2000};  // one status request on the control pipe
};

// Whether a control-pipe reply line is the helper's status answer from process `pid`: a JSON
// object whose `status` is "idle" or "connected" and whose `helper_pid` is `pid`.
bool is_helper_status_reply(std::string_view line, std::uint32_t pid);

// "Win32(<code>)", or "ServiceSpecific(<code>)" when the Win32 code is 1066.
std::string service_exit_code_text(std::uint32_t win32_exit_code, std::uint32_t service_specific_exit_code);

// Starts "CorvaneVPNHelper" unless it is Running or already starting, then polls until it runs
// and its control pipe answers a status request with the helper's status from the service's own
// process (not from some other process that holds the pipe name). Within the same deadline;
// between pipe attempts the service is queried again, so a service that stops after reporting
// Running ends the wait at once with "Service exited before readiness".
// Errors: "Failed to connect to Service Manager: {e}", "Failed to open service: {e}", "Failed to
// query service: {e}", "Service is still stopping; refusing to overlap a new start", "Failed to
// start service: {e}", "Service exited before readiness (exit_code={code})", "Service did not reach
// Running state within 45s (last_state={state}, exit_code={code}, last_query_error={e or none})",
// "Service is running but its control pipe did not answer from service process {pid} within 45s".
// Blocking.
Status start_service_and_wait_ready(const ServiceReadinessTimings& timings = {});

}  // namespace corvane::helper
