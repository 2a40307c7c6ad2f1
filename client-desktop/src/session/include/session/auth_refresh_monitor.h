// The auth-refresh monitor: a background task for the life of the process that looks at the
// primary and the model access token once a minute and asks the web interface to refresh them
// ("auth://refresh-required", null payload) when either expires within 10 minutes. While the
// situation stays the same the request is repeated after 60, 120, then every 300 s; any change of
// the tokens' presence or expiry, or the wall clock going back, starts the pauses again. Nothing
// is asked while the application quits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "shell/app.h"

namespace corvane::client {

inline constexpr std::int64_t kAuthRefreshWindowSeconds = 600;

// What the monitor sees of the two token slots: each absent, or present with its expiry.
struct TokenSituation {
  std::optional<std::int64_t> access_expires_at;
  std::optional<std::int64_t> model_expires_at;
  friend bool operator==(const TokenSituation&, const TokenSituation&) = default;
};

// The monitor's own state, all empty or 0 at start.
struct AuthRefreshState {
  std::optional<TokenSituation> recorded;
  std::uint64_t request_count = 0;
  std::int64_t next_request_at = 0;
  std::optional<std::int64_t> previous_tick;
};

// One examined tick at wall-clock `now` (Unix seconds): true when a request is to be emitted.
bool auth_refresh_tick(AuthRefreshState& state, const TokenSituation& tokens, std::int64_t now);

// Both slots copied, each under its own lock; a poisoned lock counts as an absent token.
TokenSituation read_token_situation(AppState& state);

// How often the monitor looks at the tokens.
inline constexpr std::chrono::milliseconds kAuthRefreshPeriod{60'000};

// Never returns. The first tick is immediate, then one every `period`; missed ticks are skipped.
boost::asio::awaitable<void> run_auth_refresh_monitor(shell::App& app, std::chrono::milliseconds period);

}  // namespace corvane::client
