// Signing out of the desktop client (the `logout` and `logout_in_progress` commands).
//
// A logout ends the authentication session (auth generation), cancels any connect attempt,
// publishes "vpn://state" Connecting, stores the disconnected intent, revokes this device's
// overlay identity at the provisioning API (best effort, at most 5 s), resets the identity
// through the helper, clears the token slots, the stored credentials, the cached model device
// assertion and the session metadata files, and publishes "vpn://state" Disconnected. Every step
// runs whatever the earlier ones returned; the result names the clean-up that needs attention.
//
// Overlapping calls are coalesced under AppState's logout gate: a call that waited for a logout
// finished after the call began returns that logout's cached result instead of running again.
//
// Lock order: logout gate, (briefly) the VPN-state lock, the user intent gate, then the tunnel
// operation lock until the end, inside which the token, settings, identity-store, auth-commit,
// device-assertion-cache and metadata locks are taken one after the other, never nested with a
// token-slot lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "app/command_dispatcher.h"
#include "base/result.h"
#include "shell/app.h"
#include "sign_out/session_end_seams.h"

namespace corvane::client {

inline constexpr std::string_view kOverlappingLogoutWithoutResult =
    "Overlapping logout completed without a result";

// Durations of a logout; tests shorten them.
struct LogoutTimings {
  // The whole revocation request at the provisioning API.
  std::chrono::milliseconds revoke_timeout{5000};
};

// The revocation URL: the base URL without trailing "/", "/api/v1/ziti/identity/" and the Device
// ID. Nothing when the Device ID is not a valid one (it is never put into a path unchecked).
std::optional<std::string> logout_revoke_url(std::string_view base_url, std::string_view device_id);

// One logout call. `observed_completed` is AppState::completed_logouts as the caller read it
// before waiting for anything. Success, or the error text of the run (or of the run it joined).
boost::asio::awaitable<Status> run_logout(shell::App& app, std::shared_ptr<AppState> state,
                                          std::uint64_t observed_completed, SessionEndSeams seams,
                                          LogoutTimings timings);

// True while a logout runs (or an overlapping call reads its result); never waits.
bool logout_in_progress(AppState& state);

// `logout` (task, answers null or the error text) and `logout_in_progress` (inline, a boolean).
Status register_logout_commands(CommandRegistry& registry, SessionEndSeams seams, LogoutTimings timings = {});

}  // namespace corvane::client
