// One connect attempt, from the identity check to the committed Connected state: the identity is
// prepared (verified or enrolled), the runtime copy written for the helper, the helper made to
// run, "ziti_start" sent with the warm-up hosts, and readiness followed through "ziti_status"
// until the tunnel is fully ready. Every awaited step is abandoned within one watchdog tick once
// a newer attempt exists; three phases have budgets; readiness has a stall budget per stage and
// an overall budget. Progress goes out as "vpn://connect-progress".
//
// A failure is one error text that may begin with a marker for the caller: the no-rollback
// marker (nothing that changes the tunnel was sent) or the warm-retry marker (the tunnel program
// was started and may still become ready). The attempt commits only Connected; everything else
// is the caller's (connect_vpn).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "base/result.h"
#include "enrolment/device_enrolment.h"
#include "shell/app.h"

namespace corvane::client {

inline constexpr std::string_view kIdentityPhaseName = "Ziti identity verification/enrollment";
inline constexpr std::string_view kHelperPhaseName = "Corvane network helper startup/recovery";

// Durations of an attempt; tests shorten them.
struct ConnectFlowTimings {
  using ms = std::chrono::milliseconds;
  ms watchdog_tick{100};
  ms identity_budget{90000};
  ms runtime_identity_budget{8000};
  ms helper_budget{270000};
  ms readiness_poll{100};
  ms stall_budget{75000};
  ms overall_budget{487000};
  ms probe_failure_window{2000};
  ms warmup_limit{4000};
  EnrolmentTimings enrolment{};
};

// Tests only: stand-ins for making the helper run and for the installed-components check (a
// scripted helper pipe is neither the service's process nor an installation).
struct ConnectFlowSeams {
  std::function<boost::asio::awaitable<Status>(AppState&)> ensure_helper_running;
  std::function<Result<std::string>(const std::filesystem::path&)> helper_components_current;
};

struct ConnectFlowOptions {
  std::optional<std::filesystem::path> resource_dir;  // where the tunnel program is looked for
  ConnectFlowTimings timings{};
  ConnectFlowSeams seams{};
};

boost::asio::awaitable<Status> run_connect_flow(shell::App& app, AppState& state, std::uint64_t attempt,
                                                std::uint64_t expected_auth_generation,
                                                ConnectFlowOptions options);
// With the default options (an overload, not a default argument: see docs/coroutines.md).
boost::asio::awaitable<Status> run_connect_flow(shell::App& app, AppState& state, std::uint64_t attempt,
                                                std::uint64_t expected_auth_generation);

}  // namespace corvane::client
