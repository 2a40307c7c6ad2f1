// The revocation watcher: a background task for the life of the process that, while the tunnel
// is connected, a usable access token exists and a protected identity is stored, asks the
// provisioning API for this machine's identity status every 30 s (the first time 45 s after
// start). A revoked identity ends the session here: auth generation and intent counter move, the
// disconnected intent is stored, credentials, session metadata and the cached device assertion
// are cleared, the identity is reset through the helper, "vpn://state" shows Disconnected with
// the revocation text and "ziti://revoked" is emitted. An identity that needs a fresh enrolment
// is only reset ("ziti://reenroll-required"); a failed reset of that kind is retried in later
// cycles until it succeeds or the authentication session changes. An answer that arrives after
// the session changed is discarded. Failures back off: 60, 120, 240, then 300 s plus up to 15 s
// of jitter from the system's secure random source.
//
// The acting paths hold the tunnel operation lock; token, settings and VPN-state locks are held
// only while copying.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "base/result.h"
#include "provisioning/provisioning_routes.h"
#include "shell/app.h"
#include "sign_out/session_end_seams.h"

namespace corvane::client {

inline constexpr std::string_view kRevokedText = "您的访问权限已被管理员吊销，请联系管理员";
inline constexpr std::string_view kRevokedTokenCleanupCategory = "revoked-token-cleanup";

// Durations of the watcher; tests shorten them.
struct RevokeWatcherTimings {
  std::chrono::milliseconds first_delay{45000};
  std::chrono::milliseconds period{30000};
  // Back-off base: unit × 2^min(n, 4), at most cap; plus 0 to jitter_max (inclusive) of jitter.
  std::chrono::milliseconds backoff_unit{30000};
  std::chrono::milliseconds backoff_cap{300000};
  std::chrono::milliseconds jitter_max{15000};
};

// What a cycle needs besides AppState; every empty member takes the production default.
struct RevokeWatcherDeps {
  SessionEndSeams seams;
  RevokeWatcherTimings timings;
  // True when the protected identity file exists as a regular file (a link followed).
  std::function<bool()> protected_identity_present;
  // The machine ID (default: the timed single-flight read).
  std::function<boost::asio::awaitable<Result<std::string>>()> read_machine_id;
  // The identity status (default: GET /api/v1/ziti/identity/status).
  std::function<boost::asio::awaitable<Result<ZitiIdentityStatus>>(std::string base_url, std::string token,
                                                                   std::string machine_id)>
      fetch_status;
  // A whole number of milliseconds from 0 to `max` inclusive (default: the secure random source).
  std::function<std::uint64_t(std::uint64_t max)> random_below_or_equal;
};

// The watcher's state across cycles.
struct RevokeWatcherState {
  std::chrono::milliseconds delay{0};  // the wait before the next cycle
  std::uint32_t consecutive_failures = 0;
  bool pending_reset = false;
  std::uint64_t pending_reset_generation = 0;
};

// The back-off base for `failures` consecutive failures (already counting this one).
std::chrono::milliseconds revoke_backoff_base(std::uint32_t failures, const RevokeWatcherTimings& timings);

// One cycle after the sleep: sets the next delay in `watcher` (the period, or a back-off delay).
boost::asio::awaitable<void> run_revoke_watcher_cycle(shell::App& app, std::shared_ptr<AppState> state,
                                                      RevokeWatcherState& watcher, RevokeWatcherDeps deps);

// Never returns: sleeps, then runs a cycle, forever.
boost::asio::awaitable<void> run_revoke_watcher(shell::App& app, RevokeWatcherDeps deps);

}  // namespace corvane::client
