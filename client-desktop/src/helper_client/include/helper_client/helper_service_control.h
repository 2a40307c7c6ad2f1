// Control of the helper's Windows service `CorvaneVPNHelper` through the service manager:
// inspection (with a retried, gated asynchronous form), the service's process id, stop and start
// with their bounded state waits, and the shared timed service-operation wrapper through which
// callers run a stop or a start.
//
// The blocking jobs open their own manager connection and service handle and run on the blocking
// pool only. Service-manager failures read "<prefix>IO error in winapi call" (the number decides,
// but is not shown).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "helper_contracts/helper_service.h"
#include "platform/service_manager.h"

namespace corvane::client {

// The helper's service name, and the cause text of every operating-system failure of a
// service-manager call, as the helper has them.
using helper::kHelperServiceName;
using helper::kServiceCallErrorText;

using HelperServiceState = platform::ServiceState;

// "Stopped", "StartPending", ...
std::string helper_service_state_name(HelperServiceState state);

// "Win32(5)" or "ServiceSpecific(0)" for a status record's exit code.
std::string service_exit_code_text(const platform::ServiceStatus& status);

// Blocking jobs. Nothing (not installed) or the state.
Result<std::optional<HelperServiceState>> inspect_helper_service();
Result<std::optional<std::uint32_t>> query_helper_service_pid();
Status stop_helper_service();
Status start_helper_service();
Status wait_for_helper_service_state(const platform::ServiceHandle& service, HelperServiceState target,
                                     std::chrono::milliseconds deadline);

// Asynchronous reads behind the service manager gate.
boost::asio::awaitable<Result<std::optional<HelperServiceState>>> inspect_helper_service_with_retries();
boost::asio::awaitable<Result<std::optional<std::uint32_t>>> query_helper_service_pid_timed();

// The one process-wide service operation gate shared by "start" and "stop".
boost::asio::awaitable<Status> timed_service_operation(std::string operation, std::function<Status()> work);
boost::asio::awaitable<Status> stop_helper_service_timed();
boost::asio::awaitable<Status> start_helper_service_timed();

// "service did not stop before restart: {e}".
std::string format_service_stop_error(std::string_view error);

}  // namespace corvane::client
