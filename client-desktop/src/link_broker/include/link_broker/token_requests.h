// Token requests answered by the web interface: native code registers a pending request, emits
// "cvcli://token-request" and waits; the interface answers with `complete_token_request`, whose
// checks hand one outcome to the waiter. Used by the broker's "get_access_token" and by the
// local model proxy's refresh.
//
// Whoever removes a pending entry first (the answer or the waiter giving up) decides the race; a
// later answer fails with "BROKER_REQUEST_NOT_PENDING".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "app/command_dispatcher.h"
#include "base/result.h"
#include "link_broker/broker_state.h"
#include "shell/app.h"

namespace corvane::client {

// Whether the tunnel is connected (VPN status "Connected"); a lock broken by an earlier failure
// reads as not connected.
bool read_vpn_connected_flag(AppState& state);

// "LINK_REAUTH_REQUIRED", "AUDIENCE_NOT_ALLOWED", "LINK_NOT_LOGGED_IN", "LINK_NOT_CONNECTED" and
// "SESSION_CHANGED" pass unchanged (exact, case-sensitive); every other text is
// "TOKEN_REFRESH_FAILED".
std::string normalize_broker_error_code(std::string_view code);

// Removes the entry (closing its slot) when present; an unusable registry is left alone.
void remove_pending_token_request(TokenRequestRegistry& registry, std::string_view request_id);

// The body of `complete_token_request`. Errors: "Broker token request registry unavailable",
// "BROKER_REQUEST_NOT_PENDING", "AUTH_OPERATION_STALE" (the waiter then gets "SESSION_CHANGED").
// A state without a broker answers "BROKER_REQUEST_NOT_PENDING".
Status resolve_token_request(AppState& state, const TokenRequestCompletion& completion);

// The model proxy's request for a renewed sign-in: waits for the web interface (35 s); success
// when a token was delivered in the same auth generation. Error codes: "BROKER_UNAVAILABLE",
// "SESSION_CHANGED", "TOKEN_REFRESH_FAILED" or the interface's normalised code.
boost::asio::awaitable<Status> request_llm_token_refresh(shell::App& app);

// The link broker's command: complete_token_request.
Status register_link_broker_commands(CommandRegistry& registry);

}  // namespace corvane::client
