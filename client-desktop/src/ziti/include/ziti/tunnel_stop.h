// Ending the tunnel so that the caller can trust the result. "ziti_stop" ends the tunnel program;
// "ziti_pause" takes the managed networking down. A lost acknowledgement is settled by the
// helper's authoritative status, and a failed command is retried once after the helper was
// recovered. The VPN state is neither changed nor published; callers decide what a final failure
// means (the tray's quit is called off, a disconnect is reported as unconfirmed).
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "base/result.h"

namespace corvane::client {

inline constexpr std::string_view kStopCommand = "ziti_stop";
inline constexpr std::string_view kPauseCommand = "ziti_pause";

// Errors: "Unable to confirm VPN stop ({first error}); helper recovery failed: {error}",
// "Unable to confirm VPN stop after helper recovery: {retry error}".
boost::asio::awaitable<Status> stop_tunnel_with_recovery(AppState& state);

// The same with "ziti_pause"; confirmed when the helper reports networking down and no resolver.
// Errors read "disconnect" where the stop's read "stop".
boost::asio::awaitable<Status> pause_tunnel_with_recovery(AppState& state);

}  // namespace corvane::client
