// Small pieces shared by the connect flow, the connect command and the tunnel state query: the
// readiness stage read from a helper status with its milestone names and Chinese labels, the
// progress event, the two error markers that steer the connect command, the attempt check, the
// session guard of the revocation watcher, the re-enrol event, and the host tests used to pick
// warm-up hosts. Nothing here does I/O beyond the events it emits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "base/json.h"
#include "base/result.h"
#include "helper_client/helper_replies.h"
#include "shell/app.h"

namespace corvane::client {

inline constexpr std::string_view kNoTunnelRollbackMarker = "__CORVANE_NO_TUNNEL_ROLLBACK__:";
// kWarmConnectRetryMarker comes from helper_client/helper_requests.h.
inline constexpr std::uint64_t kStallBudgetSecs = 75;
inline constexpr std::string_view kTunnelIp = "100.64.10.1";
inline constexpr std::string_view kDnsIpRange = "100.64.10.1/24";

// The readiness stage of one connect attempt (0 to 6).
using ConnectStage = std::uint8_t;

// Null for stage 0, else "process-running", "resolver-installed", "router-connected",
// "services-discovered", "tunnel-dns-healthy", "system-dns-ready".
std::optional<std::string_view> milestone_name(ConnectStage stage);
// The next-step text of a stage ("正在确认隧道进程" ... "已完成").
std::string_view stage_next_text(ConnectStage stage);

// The readiness tracker of one attempt.
struct ConnectProgress {
  using Clock = std::chrono::steady_clock;
  ConnectStage stage = 0;
  Clock::time_point stage_entered_at{};
  Clock::time_point started_at{};
  std::uint64_t max_services_seen = 0;
  std::uint32_t probe_failures = 0;
  std::optional<Clock::time_point> first_probe_failure_at;
  bool router_logged = false;
  bool services_logged = false;
  bool dns_logged = false;
};

// Whole seconds from `from` to `now`, 0 when `now` is earlier.
std::uint64_t whole_seconds_between(std::chrono::steady_clock::time_point from,
                                    std::chrono::steady_clock::time_point now);

// {"elapsedSecs","milestone","stallBudgetSecs"}.
OrderedJson connect_progress_payload(const ConnectProgress& progress,
                                     std::chrono::steady_clock::time_point now);
// Emits "vpn://connect-progress"; a failed emit is only logged.
void emit_connect_progress(shell::App& app, const ConnectProgress& progress,
                           std::chrono::steady_clock::time_point now);

ConnectStage connect_stage_from_status(const HelperStatusView& status);
std::string helper_status_message(const HelperStatusView& status);
std::string connect_stage_label(const HelperStatusView& status, const ConnectProgress& progress,
                                std::chrono::steady_clock::time_point now);
std::string connect_timeout_message(const HelperStatusView& status, std::uint64_t seconds);

std::string mark_warm_connect_retry(std::string error);
std::string mark_no_tunnel_rollback(std::string error);

struct StrippedConnectError {
  std::string message;
  bool warm_retry = false;
  bool rollback = false;
};
StrippedConnectError strip_connect_error_markers(std::string_view error);

// Success while the connect attempt id still equals `attempt`, else "VPN connection attempt
// cancelled".
Status ensure_connect_attempt_current(const AppState& state, std::uint64_t attempt);

// True only while the state is Connected, the held access token equals `token` byte for byte
// (and is not empty) and the auth generation equals `generation`.
bool session_still_current(AppState& state, std::uint64_t generation, std::string_view token);

// Sets the state Disconnected without tunnel address and start time, emits "vpn://state" and
// "ziti://reenroll-required" {}.
void emit_reenroll_required(shell::App& app, AppState& state);

// Trimmed of ASCII blanks, trailing dots dropped, lower-cased.
std::string normalise_host_name(std::string_view text);
// The host of a URL-like text, lower-cased; nothing when empty.
std::optional<std::string> host_from_url(std::string_view text);
// Both trimmed, trailing dots dropped, lower-cased: the host equals the domain or ends with
// "." + domain, and holds only ASCII letters, digits, "-" and ".". Empty host or domain: false.
bool host_matches_domain(std::string_view host, std::string_view domain);

}  // namespace corvane::client
