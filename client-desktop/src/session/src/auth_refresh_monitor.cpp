/*
 * Asks for a token refresh when the access token or the model token has expired or is about to. A
 * loop wakes once per period, reads both expiry times from the shared state and hands them with
 * the current time to auth_refresh_tick, which decides from its own memory of earlier requests.
 * While the same pair of expiry times stays due, requests are spaced out instead of being sent on
 * each tick.
 */
#include "session/auth_refresh_monitor.h"

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/client_events.h"
#include "helper_client/legacy_access_token.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;

// Guards the upper end only, so `b` must not be negative: subtracting a negative value from the
// maximum would itself overflow.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// An unknown expiry is never due, while one already in the past is.
bool due(const std::optional<std::int64_t>& expires_at, std::int64_t now) {
  return expires_at && *expires_at <= saturating_add(now, kAuthRefreshWindowSeconds);
}

std::optional<std::int64_t> expiry_of(const TokenCell& cell) {
  if (!cell) return std::nullopt;
  auto guard = cell->lock();
  if (!guard || !**guard) return std::nullopt;
  return (**guard)->expires_at;
}

// The pause after the n-th request of one situation (n counted from 0).
std::int64_t pause_seconds(std::uint64_t count) {
  if (count == 0) return 60;
  if (count == 1) return 120;
  return 300;
}

}  // namespace

// With unchanged due tokens first seen at 1000, requests go out at 1000, 1060 and 1180, and from
// then on 300 seconds apart.
bool auth_refresh_tick(AuthRefreshState& state, const TokenSituation& tokens, std::int64_t now) {
  const bool clock_went_back = state.previous_tick && now < *state.previous_tick;
  state.previous_tick = now;
  if (!due(tokens.access_expires_at, now) && !due(tokens.model_expires_at, now)) {
    state.recorded.reset();
    state.request_count = 0;
    state.next_request_at = 0;
    return false;
  }
  // After the clock steps back, next_request_at may lie far ahead in the new time; starting over
  // avoids silence until the clock catches up.
  if (!state.recorded || *state.recorded != tokens || clock_went_back) {
    state.recorded = tokens;
    state.request_count = 0;
  } else if (now < state.next_request_at) {
    return false;
  }
  const std::int64_t pause = pause_seconds(state.request_count);
  if (state.request_count != std::numeric_limits<std::uint64_t>::max()) ++state.request_count;
  state.next_request_at = saturating_add(now, pause);
  return true;
}

TokenSituation read_token_situation(AppState& state) {
  TokenSituation tokens;
  tokens.access_expires_at = expiry_of(state.access_token_cell);
  tokens.model_expires_at = expiry_of(state.llm_token_cell);
  return tokens;
}

asio::awaitable<void> run_auth_refresh_monitor(shell::App& app, std::chrono::milliseconds period) {
  AuthRefreshState monitor;
  auto executor = co_await asio::this_coro::executor;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    asio::steady_timer timer(executor, next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Missed ticks (a sleeping machine) are skipped, not made up.
    const auto woke = std::chrono::steady_clock::now();
    // With a period of 10 s, a tick due at 100 that wakes at 137 is followed by one at 140. The
    // period must be positive, or the loop below would not end.
    next += period;
    while (next <= woke) next += period;

    auto tray = app.try_state<TrayRuntimeState>();
    // Skipping here leaves `monitor` untouched, so no request is counted that was not sent.
    if (tray && tray->quit_in_progress.load(std::memory_order_acquire)) continue;
    auto state = app.try_state<AppState>();
    if (!state) continue;
    const TokenSituation tokens = read_token_situation(*state);
    if (auth_refresh_tick(monitor, tokens, static_cast<std::int64_t>(unix_time_now()))) {
      (void)emit_json_event(app, events::kAuthRefreshRequired, OrderedJson(nullptr));
    }
  }
}

}  // namespace corvane::client
