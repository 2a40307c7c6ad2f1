// What ending a session on this machine needs from other areas of the client. The logout and the
// revocation watcher take these as values; the program's composition (client_wiring.cpp) fills
// them. An empty seam is reported as a clear failure, never as success.
#pragma once

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "base/result.h"

namespace corvane::client {

inline constexpr std::string_view kIdentityResetUnavailable = "identity reset is not available in this build";
inline constexpr std::string_view kFailureHistoryUnavailable =
    "failure history is not available in this build";

struct SessionEndSeams {
  // Resets the overlay identity through the helper: the helper stops the tunnel and deletes the
  // identity (without its acknowledgement the client deletes the local identity files itself),
  // with one helper recovery and retry, under the identity-store operation gate. Success or the
  // reset's error text.
  std::function<boost::asio::awaitable<Status>(AppState&)> reset_identity;
  // Blocking: appends one record with a time stamp, `category` and `message` to the failure
  // history. Success or the append's error text.
  std::function<Status(std::string_view category, std::string_view message)> append_failure_history;
};

// The seam's reset, or kIdentityResetUnavailable when the seam is empty.
boost::asio::awaitable<Status> reset_identity_through(SessionEndSeams seams, AppState& state);

}  // namespace corvane::client
