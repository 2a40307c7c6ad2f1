// Events from the desktop client to the web interface. Every event goes native -> web; the web
// interface never sends events to the native side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "records/vpn_state.h"
#include "shell/app.h"

namespace corvane::client {

namespace events {
inline constexpr std::string_view kVpnState = "vpn://state";
inline constexpr std::string_view kConnectProgress = "vpn://connect-progress";
inline constexpr std::string_view kZitiRevoked = "ziti://revoked";
inline constexpr std::string_view kZitiReenrollRequired = "ziti://reenroll-required";
inline constexpr std::string_view kOAuthUrl = "oauth://url";
inline constexpr std::string_view kAuthRefreshRequired = "auth://refresh-required";
inline constexpr std::string_view kCvcliTokenRequest = "cvcli://token-request";
inline constexpr std::string_view kSupportExportCompleted = "support-export://completed";
inline constexpr std::string_view kStoreLaunchRequested = "app://store-launch-requested";
inline constexpr std::string_view kHarnessSetupRequested = "app://harness-setup-requested";
inline constexpr std::string_view kQuitFailed = "app://quit-failed";
}  // namespace events

// The payload of "cvcli://token-request".
struct TokenRequestEvent {
  std::string request_id;
  std::string service;
  std::string audience;
  std::uint64_t auth_generation = 0;
  std::optional<std::string> rejected_token_sha256;
  friend bool operator==(const TokenRequestEvent&, const TokenRequestEvent&) = default;
};

// {"requestId","service","audience","authGeneration","rejectedTokenSha256" (null when absent)}.
OrderedJson token_request_event_to_json(const TokenRequestEvent& event);

// Sending fails (nothing sent) for a name outside letters, digits and - / : _, or when the
// shell cannot deliver; senders decide what to do with the error.
Status emit_json_event(shell::App& app, std::string_view event, const OrderedJson& payload);
Status emit_token_request(shell::App& app, const TokenRequestEvent& event);
Status emit_vpn_state(shell::App& app, const VpnState& state);

}  // namespace corvane::client
