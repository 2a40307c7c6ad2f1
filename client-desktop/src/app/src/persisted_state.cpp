/*
 * Writes and deletes small session files, clears tokens from memory and records a VPN error in the
 * shared state. File work with its retries and sleeps runs in blocking jobs, so the coroutines
 * only wait for the result. Gates keep jobs on the same file apart, and their permits travel with
 * the job. A generation number and a count of clears let a reader detect that a stored login
 * changed while it was being used.
 */
#include "app/persisted_state.h"

#include <thread>

#include "files/app_data_dir.h"
#include "files/logging.h"

namespace corvane::client {
namespace {

constexpr std::string_view kTarget = "corvane_vpn_client::state";

Status delete_session_metadata_with_retries() {
  std::string last;
  // One attempt more than there are delays, because the first runs at once. Attempt 1 then sleeps
  // for delay 0, attempt 2 for delay 1, and so on.
  for (std::size_t attempt = 0; attempt <= kSessionMetadataRetryDelays.size(); ++attempt) {
    if (attempt > 0) {
      const auto delay = kSessionMetadataRetryDelays[attempt - 1];
      log_warn(kTarget, "session metadata deletion delayed; retrying",
               {display_field("attempt", attempt), text_field("delay", std::to_string(delay.count()) + "ms"),
                text_field("error", last)});
      std::this_thread::sleep_for(delay);
    }
    // Both files are tried in every attempt; the errors are named in this order.
    last.clear();
    for (std::string_view file : {kDeviceIdFileName, kUserIntentFileName}) {
      if (Status deleted = delete_app_data_file(file); !deleted) {
        if (!last.empty()) last += "; ";
        last += deleted.error().message();
      }
    }
    if (last.empty()) return {};
  }
  return Error("Cannot durably clear session metadata: " + last);
}

// Three attempts, 100 ms and 200 ms apart; the last attempt's error unchanged. Built outside the
// coroutine that runs it (GCC 12 mishandles lambdas with captures created inside one).
std::function<Status()> user_intent_job(std::string intent) {
  // The job owns its text, because it runs on after the function that built it has returned.
  return [intent = std::move(intent)]() -> Status {
    Status written;
    for (std::size_t attempt = 0; attempt <= kUserIntentRetryDelays.size(); ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kUserIntentRetryDelays[attempt - 1]);
      written = write_app_data_file(kUserIntentFileName, intent);
      if (written) return {};
    }
    return Error("Failed to persist user_intent=" + intent + ": " + written.error().message());
  };
}

}  // namespace

// For a limit of 1500 ms the text ends in "timed out after 1500ms".
std::string identity_store_timed_out_text(std::string_view label, std::chrono::milliseconds limit) {
  return std::string(label) + " timed out after " + std::to_string(limit.count()) + "ms";
}

boost::asio::awaitable<Status> persist_user_intent_once(AppState& state, std::string intent,
                                                        std::uint64_t expected_attempt_id) {
  auto gate = state.user_intent_gate;
  auto acquired = co_await gate->acquire();
  if (acquired.outcome != Gate::Outcome::acquired)
    co_return Error("User intent operation gate is unavailable");
  // Checked after the gate is acquired, because a newer attempt may have started during the wait
  // and its intent must not be overwritten by an older one. A change after this point does not
  // stop the write.
  if (state.connect_attempt_id.load() != expected_attempt_id)
    co_return Error(std::string(kAttemptCancelledText));
  // The permit goes with the job, so the next writer waits until the write and its retries are
  // over.
  auto call = start_blocking_with<Status>(user_intent_job(std::move(intent)), std::move(acquired.permit));
  auto outcome = co_await call.wait();
  if (outcome.value) co_return std::move(*outcome.value);
  co_return Error("User intent persistence task failed: " + outcome.failure.value_or("cancelled"));
}

boost::asio::awaitable<Status> clear_session_metadata(AppState& state) {
  // Device ID is acquired first and user intent second. Other code that needs both gates must keep
  // this order, since neither wait has a deadline and two holders could otherwise block each other
  // for good.
  auto device_gate = state.device_id_gate;
  auto intent_gate = state.user_intent_gate;
  auto device = co_await device_gate->acquire();
  if (device.outcome != Gate::Outcome::acquired) co_return Error("Device ID operation gate is unavailable");
  auto intent = co_await intent_gate->acquire();
  if (intent.outcome != Gate::Outcome::acquired) co_return Error("User intent operation gate is unavailable");
  // The permits are given back in this order when the job ends: user intent, then Device ID.
  auto call = start_blocking_with<Status>(delete_session_metadata_with_retries, std::move(intent.permit),
                                          std::move(device.permit));
  auto outcome = co_await call.wait();
  if (outcome.value) co_return std::move(*outcome.value);
  co_return Error("Session metadata cleanup task failed: " + outcome.failure.value_or("cancelled"));
}

// Take the mark before reading the stored login and compare it afterwards with
// stored_login_unchanged_since. The two values are loaded one after the other, not as one
// snapshot.
StoredLoginMark mark_stored_login(const AppState& state) {
  return StoredLoginMark{state.auth_generation.load(std::memory_order_acquire),
                         state.stored_login_clears.load(std::memory_order_acquire)};
}

bool stored_login_unchanged_since(const AppState& state, const StoredLoginMark& mark) {
  // Either number moving is enough to fail. If the mark noted 4 clears and the state now holds 5,
  // the login that was read must be treated as stale.
  return state.auth_generation.load(std::memory_order_acquire) == mark.auth_generation &&
         state.stored_login_clears.load(std::memory_order_acquire) == mark.clears;
}

boost::asio::awaitable<Status> clear_persisted_access_token(std::shared_ptr<AppState> state,
                                                            std::function<Status()> clear_stored_login) {
  // The job captures the state by shared_ptr, so the state outlives the job even if the caller
  // lets go of it.
  auto call = start_blocking_with<Status>([state, clear_stored_login]() -> Status {
    // Held until the job returns, so code that commits under this lock cannot store a token
    // between the memory reset and the file cleanup. The two token locks are taken inside it, one
    // after the other and never together.
    auto commit = state->auth_commit_lock.lock_recovering();
    if (commit.recovered())
      log_error(kTarget, "recovering poisoned auth commit lock during credential cleanup");
    {
      auto access = state->access_token_cell->lock_recovering();
      if (access.recovered()) log_error(kTarget, "recovering poisoned access token lock during cleanup");
      access->reset();
    }
    {
      auto llm = state->llm_token_cell->lock_recovering();
      if (llm.recovered()) log_error(kTarget, "recovering poisoned LLM token lock during cleanup");
      llm->reset();
    }
    // An empty function means there is nothing stored to clear and counts as success. On an error
    // the tokens in memory are already gone, and the clear is still counted below.
    Status cleared = clear_stored_login ? clear_stored_login() : Status{};
    // Counted after the files are gone: a reader that noted the old count may have read them.
    state->stored_login_clears.fetch_add(1, std::memory_order_acq_rel);
    return cleared;
  });
  auto outcome = co_await call.wait();
  if (outcome.value) co_return std::move(*outcome.value);
  co_return Error("Access token cleanup task failed: " + outcome.failure.value_or("cancelled"));
}

void set_vpn_error_state(AppState& state, std::string_view message) {
  auto guard = state.vpn_state.lock();
  // If the lock cannot be obtained, the state is left as it was and the caller is not told.
  if (!guard) return;
  (*guard)->status = VpnStatus::Error;
  (*guard)->error = std::string(message);
}

}  // namespace corvane::client
