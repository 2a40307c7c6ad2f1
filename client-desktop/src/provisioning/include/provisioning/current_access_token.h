// The access token that provisioning calls carry: the one in memory, or else the stored one
// (read through the timed "Access token" read), put into memory only when the auth generation
// has not moved during the read. Never asks the interface for a new token.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "base/result.h"

namespace corvane::client {

// The token text, or "AUTH_EXPIRED" (blank or expired, in memory or on disk),
// "AUTH_OPERATION_STALE" (the auth generation changed during the disk read), "token lock: {e}",
// "Auth commit lock poisoned: {e}", the timed read's texts, or load_access_token's errors.
// `load` replaces the disk read in tests.
boost::asio::awaitable<Result<std::string>> current_access_token(
    AppState& state, std::function<Result<TokenRecord>()> load = nullptr);

}  // namespace corvane::client
