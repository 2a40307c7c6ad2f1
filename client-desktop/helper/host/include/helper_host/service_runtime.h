// The helper as the Windows service "CorvaneVPNHelper": the control handler, the service entry
// with its status reports, and the elevated-run watchdog.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "helper_contracts/helper_service.h"
#include "helper_host/helper_daemon.h"
#include "helper_host/stop_requests.h"

namespace corvane::helper {

inline constexpr std::uint32_t kStartPendingWaitHintMs = 45000;
inline constexpr std::uint32_t kStopPendingWaitHintMs = 30000;
inline constexpr std::uint32_t kServiceSpecificDaemonFailure = 1;

// Stop (1) and Shutdown (5) queue one stop request and answer 0; Interrogate (4) answers 0;
// every other control answers 120 (ERROR_CALL_NOT_IMPLEMENTED). Never blocks.
std::uint32_t service_control_handler(const StopRequestChannel::Sender& stop_requests, std::uint32_t control);

// The service entry the dispatcher calls: registers the handler, reports START_PENDING, runs
// the daemon with the stop channel and the readiness and stop-pending reporters, and reports
// STOPPED (0, or 1066 with service-specific code 1 when the daemon failed).
void service_main(std::vector<std::string> arguments, DaemonSettings settings = {});

inline constexpr std::chrono::seconds kElevatedOperationBudget{170};
inline constexpr int kElevatedOperationTimeoutExitCode = 124;

// The watchdog thread of an elevated install, uninstall or reset run: after the budget, when
// `done` is still false, writes "Elevated helper operation exceeded {n} seconds; terminating
// safely" and ends the process with exit code 124.
void elevated_operation_watchdog(std::shared_ptr<std::atomic<bool>> done,
                                 std::chrono::milliseconds budget = kElevatedOperationBudget);

}  // namespace corvane::helper
