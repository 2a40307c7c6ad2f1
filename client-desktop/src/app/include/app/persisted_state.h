// Small persisted facts of the client and the gated operations around them: the user intent
// ("connected"/"disconnected") written once per connect attempt, the clearing of the session's
// Device ID and intent, the clearing of the stored login, the cancellable identity-store
// operation of a connect attempt, and marking the VPN state as failed.
//
// Blocking work runs on the blocking pool with the gate permit moved into it; a job that
// outlives its caller's wait keeps its gate until it ends.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/app_state.h"
#include "app/blocking.h"
#include "app/timed_read.h"
#include "base/result.h"

namespace corvane::client {

inline constexpr std::string_view kUserIntentFileName = "user_intent";
inline constexpr std::string_view kDeviceIdFileName = "device_id";
inline constexpr std::string_view kAttemptCancelledText = "VPN connection attempt cancelled";
inline constexpr std::string_view kIdentityPreparationLabel = "Local Ziti runtime identity preparation";
inline constexpr std::chrono::milliseconds kIdentityPreparationLimit{8000};
// How often a waiting identity-store operation looks for a newer connect attempt.
inline constexpr std::chrono::milliseconds kAttemptCheckInterval{100};
// Waits before the second and third attempt to write the user intent.
inline constexpr std::array<std::chrono::milliseconds, 2> kUserIntentRetryDelays = {
    std::chrono::milliseconds(100), std::chrono::milliseconds(200)};
// Waits before the second and third attempt to delete the session metadata.
inline constexpr std::array<std::chrono::milliseconds, 2> kSessionMetadataRetryDelays = {
    std::chrono::milliseconds(50), std::chrono::milliseconds(100)};

// What a reader of the stored access token notes before it reads the file. A logout moves the
// auth generation at once but removes the stored sign-in only later, so a reader that noted the
// new generation can still read the ended session's file; the clean-up therefore counts itself
// too. Under auth_commit_lock, `stored_login_unchanged_since` tells whether neither moved since
// the note: only then may what was read be adopted into memory.
struct StoredLoginMark {
  std::uint64_t auth_generation = 0;
  std::uint64_t clears = 0;
};
StoredLoginMark mark_stored_login(const AppState& state);
bool stored_login_unchanged_since(const AppState& state, const StoredLoginMark& mark);

// The access-token read of the is-authenticated command and the current-token check.
template <typename T>
boost::asio::awaitable<Result<T>> read_access_token_bounded(std::function<Result<T>()> load) {
  return timed_read<T>(timed_reads::kAccessToken, std::move(load));
}

// Writes the intent as the whole "user_intent" file under user_intent_gate (three attempts),
// unless a newer connect attempt exists once the gate is held.
boost::asio::awaitable<Status> persist_user_intent_once(AppState& state, std::string intent,
                                                        std::uint64_t expected_attempt_id);

// Deletes "device_id" and "user_intent" under both gates (Device ID first).
boost::asio::awaitable<Status> clear_session_metadata(AppState& state);

// Under auth_commit_lock: empties both in-memory tokens, then `clear_stored_login` removes the
// stored login files, then the clean-up is counted (`stored_login_clears`, also when the removal
// failed). Poisoned locks are used all the same, with an error log.
boost::asio::awaitable<Status> clear_persisted_access_token(std::shared_ptr<AppState> state,
                                                            std::function<Status()> clear_stored_login);

// Marks the VPN state failed with `message`; other fields stay. Nothing when the lock's last
// holder failed.
void set_vpn_error_state(AppState& state, std::string_view message);

std::string identity_store_timed_out_text(std::string_view label, std::chrono::milliseconds limit);

// One identity-store operation of a connect attempt: checks the attempt, takes
// identity_store_gate, checks again, runs `job` on the blocking pool; every
// kAttemptCheckInterval the attempt is checked, and the whole wait is bounded by `limit`.
template <typename T>
boost::asio::awaitable<Result<T>> run_identity_store_operation_cancellable(
    std::chrono::milliseconds limit, std::string label, const std::atomic<std::uint64_t>& connect_attempt_id,
    std::uint64_t expected_attempt_id, AppState& state, std::function<Result<T>()> job) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto superseded = [&] { return connect_attempt_id.load() != expected_attempt_id; };
  // The first branch to finish settles the result; the others are cancelled and ignored.
  std::optional<Result<T>> result;
  auto fail = [&](std::string text) {
    if (!result) result.emplace(Error(std::move(text)));
  };
  auto settle = [&](Result<T>& value) {
    if (!result) result.emplace(std::move(value));
  };
  auto gate = state.identity_store_gate;

  auto operation = [&]() -> asio::awaitable<void> {
    if (superseded()) {
      fail(std::string(kAttemptCancelledText));
      co_return;
    }
    auto acquired = co_await gate->acquire();
    if (acquired.outcome != Gate::Outcome::acquired) {
      fail("Identity store operation gate is unavailable");
      co_return;
    }
    if (superseded()) {
      fail(std::string(kAttemptCancelledText));
      co_return;
    }
    auto call = start_blocking_with<Result<T>>(job, std::move(acquired.permit));
    auto outcome = co_await call.wait();
    if (outcome.value) {
      settle(*outcome.value);
    } else if (outcome.failure) {
      fail("Identity store operation task failed: " + *outcome.failure);
    }
  };
  auto watch = [&]() -> asio::awaitable<void> {
    while (true) {
      asio::steady_timer tick(executor, kAttemptCheckInterval);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      if (superseded()) {
        fail(std::string(kAttemptCancelledText));
        co_return;
      }
    }
  };
  auto deadline = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(executor, limit);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) fail(identity_store_timed_out_text(label, limit));
  };
  co_await (operation() || watch() || deadline());
  if (!result) co_return Error(identity_store_timed_out_text(label, limit));  // not reached
  co_return std::move(*result);
}

}  // namespace corvane::client
