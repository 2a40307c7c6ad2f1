// Stopping the tunnel so that the caller can trust the result: "ziti_stop" is sent to the helper;
// a lost acknowledgement is settled by the helper's authoritative status, and a failed stop is
// retried once after the helper was recovered. The VPN state is neither changed nor published;
// callers decide what a final failure means (the tray's quit is called off).
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "base/result.h"

namespace corvane::client {

inline constexpr std::string_view kStopCommand = "ziti_stop";

// Errors: "Unable to confirm VPN stop ({first error}); helper recovery failed: {error}",
// "Unable to confirm VPN stop after helper recovery: {retry error}".
boost::asio::awaitable<Status> stop_tunnel_with_recovery(AppState& state);

}  // namespace corvane::client
