/*
 * Takes new access tokens into the shared AppState and answers whether a usable one is there. A
 * commit checks the token's text and expiry, takes the auth commit lock, compares the generation,
 * and writes to disk before it changes the slot in memory. The model token follows the same path
 * but needs a primary token of the same account in its slot first. is_authenticated goes the other
 * way, from the stored token into an empty or expired slot, and takes the same commit lock before
 * it does so.
 */
#include "session/token_commits.h"

#include "app/blocking.h"
#include "app/persisted_state.h"
#include "app/timed_read.h"
#include "base/hex.h"
#include "files/logging.h"
#include "helper_client/legacy_access_token.h"
#include "session/sign_in_store.h"

namespace corvane::client {
namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_client::session::token_commits";

bool in_future(std::int64_t expires_at) {
  return expires_at > static_cast<std::int64_t>(unix_time_now());
}

// Gives JSON null for an empty slot. The generation is read at the time of the call, not stored
// with the token, so a token committed under generation 0 is reported with 7 once the state has
// moved to 7. The token itself appears as its SHA-256 digest.
Result<OrderedJson> evidence_of(AppState& state, const TokenCell& cell) {
  auto slot = cell->lock().context("Lock poisoned");
  if (!slot.ok()) return std::move(slot).error();
  const std::optional<TokenRecord>& entry = **slot;
  if (!entry) return OrderedJson(nullptr);
  OrderedJson evidence = OrderedJson::object();
  evidence["auth_generation"] = state.auth_generation.load();
  evidence["token_sha256"] = sha256_hex(entry->token);
  evidence["expires_at"] = entry->expires_at;
  return evidence;
}

}  // namespace

void note_sign_in_callback(AppState& state) {
  state.sign_in_callbacks.fetch_add(1);
}

Status commit_access_token(AppState& state, std::string_view token, std::int64_t expires_at,
                           std::uint64_t expected_auth_generation, const AccessTokenPersistTimings& timings) {
  CORVANE_TRY_STATUS(validate_access_token_text(token));
  if (!in_future(expires_at)) return Error("AUTH_EXPIRED");
  auto commit_lock = state.auth_commit_lock.lock().context("Auth commit lock poisoned");
  if (!commit_lock.ok()) return std::move(commit_lock).error();
  // Compared under the commit lock: a caller may have waited there through another commit's file
  // work, and the generation it started with may have passed meanwhile.
  if (state.auth_generation.load() != expected_auth_generation) return Error("AUTH_OPERATION_STALE");
  {
    auto slot = state.access_token_cell->lock().context("Lock poisoned");
    if (!slot.ok()) return std::move(slot).error();
    const std::optional<TokenRecord>& current = **slot;
    // An identical commit ends here without a write and without counting a sign-in, so a pending
    // callback stays pending for the next new token.
    if (current && current->token == token && current->expires_at == expires_at) {
      if (legacy_access_token_files_exist()) {
        if (Status cleaned = remove_legacy_access_token_files(); !cleaned.ok()) {
          log_warn(kLogTarget, "legacy access token cleanup remains pending",
                   {text_field("error", cleaned.error().message())});
        }
      }
      return {};
    }
  }
  // The slot lock is free during the write and its retries, so readers of the slot need not wait
  // for the disk. A failure returns here with the old token still in memory.
  CORVANE_TRY_STATUS(persist_access_token(token, expires_at, timings));
  {
    auto slot = state.access_token_cell->lock().context("Lock poisoned");
    if (!slot.ok()) return std::move(slot).error();
    **slot = TokenRecord{std::string(token), expires_at};
  }
  // The first new token after a sign-in callback is that sign-in's. Counted once the token is in
  // its slot: whoever sees the new count also sees the new token.
  if (const std::uint64_t callbacks = state.sign_in_callbacks.load();
      callbacks != state.sign_in_callbacks_counted) {
    // The counter is set to the callbacks seen, not raised by one: with 2 counted and 4 seen, it
    // becomes 4 and sign_ins grows by 1. The commit lock guards this field here.
    state.sign_in_callbacks_counted = callbacks;
    state.sign_ins.fetch_add(1);
  }
  return {};
}

Status commit_llm_access_token(AppState& state, std::string_view token, std::int64_t expires_at,
                               std::uint64_t expected_auth_generation,
                               const std::optional<ModelSession>& session) {
  if (Status valid = validate_access_token_text(token); !valid.ok()) {
    return std::move(valid).error().context("Invalid LLM access token");
  }
  if (!in_future(expires_at)) return Error("AUTH_EXPIRED");
  auto commit_lock = state.auth_commit_lock.lock().context("Auth commit lock poisoned");
  if (!commit_lock.ok()) return std::move(commit_lock).error();
  if (state.auth_generation.load() != expected_auth_generation) return Error("AUTH_OPERATION_STALE");
  {
    // The primary slot stays locked until the model session is written, so the token that the
    // account checks ran against cannot be replaced in between.
    auto slot = state.access_token_cell->lock();
    if (!slot.ok()) return Error("MODEL_SESSION_AUTH_LOCK_FAILED");
    const std::optional<TokenRecord>& primary = **slot;
    if (!primary) return Error("MODEL_SESSION_PRIMARY_REQUIRED");
    CORVANE_TRY_STATUS(ensure_same_account(primary->token, token));
    if (session) {
      CORVANE_TRY_STATUS(validate_model_session(*session, primary->token));
      CORVANE_TRY_STATUS(persist_model_session(*session));
    }
  }
  auto model_slot = state.llm_token_cell->lock().context("Lock poisoned");
  if (!model_slot.ok()) return std::move(model_slot).error();
  **model_slot = TokenRecord{std::string(token), expires_at};
  return {};
}

Result<OrderedJson> access_token_commit_evidence(AppState& state) {
  return evidence_of(state, state.access_token_cell);
}

Result<OrderedJson> llm_access_token_commit_evidence(AppState& state) {
  return evidence_of(state, state.llm_token_cell);
}

boost::asio::awaitable<Result<bool>> is_authenticated(AppState& state) {
  // Taken before the slot and the file are read, so that a change of the stored login during the
  // read shows in the comparison below.
  const StoredLoginMark mark = mark_stored_login(state);
  {
    auto slot = state.access_token_cell->lock().context("Access token lock poisoned");
    if (!slot.ok()) co_return std::move(slot).error();
    // The inner block releases the slot lock before the first co_await, so the coroutine does not
    // suspend while holding it.
    if (**slot && token_is_unexpired(***slot)) co_return true;
  }
  Result<TokenRecord> loaded =
      co_await timed_read<TokenRecord>(timed_reads::kAccessToken, [] { return load_access_token(); });
  if (!loaded.ok()) {
    log_warn(kLogTarget, "persisted authentication read task failed",
             {text_field("error", loaded.error().message())});
    co_return std::move(loaded).error();
  }
  if (!token_is_unexpired(*loaded)) co_return false;
  // Token commits hold the auth commit lock across their file work, so it is taken on the
  // blocking pool, never on a runtime thread.
  auto adopt = start_blocking_with<Result<bool>>(
      [&state, mark, loaded = std::move(*loaded)]() mutable -> Result<bool> {
        auto commit_lock = state.auth_commit_lock.lock().context("Auth commit lock poisoned");
        if (!commit_lock.ok()) return std::move(commit_lock).error();
        // The file was read without the commit lock. If the stored login has changed since the
        // mark, the loaded token may be outdated, so it is dropped and the answer is false.
        if (!stored_login_unchanged_since(state, mark)) return false;
        auto slot = state.access_token_cell->lock().context("Access token lock poisoned");
        if (!slot.ok()) return std::move(slot).error();
        // A live token that reached the slot in the meantime is kept, and the loaded one replaces
        // an empty or expired slot.
        keep_unexpired_token(**slot, std::move(loaded));
        return true;
      });
  auto adopted = co_await adopt.wait();
  if (adopted.value) co_return std::move(*adopted.value);
  co_return Error("is_authenticated task failed: " + adopted.failure.value_or("cancelled"));
}

}  // namespace corvane::client
