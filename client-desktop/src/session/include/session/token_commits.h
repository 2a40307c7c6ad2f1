// Token commits from the web interface: the primary access token (durable in
// `access_token.dpapi` before memory changes) and the model access token (memory, optionally
// with a durable model session), both bound to the auth generation so that a token obtained
// before a logout never lands after it; the evidence the interface reads back to prove a commit
// whose reply it lost; and the sign-in test that adopts a stored token.
//
// Lock order: auth commit lock, then the access-token lock; the model-token lock only after the
// access-token lock was released. Commits block (the durable write): run them on the blocking
// pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "base/json.h"
#include "base/result.h"
#include "records/sign_in_records.h"
#include "session/access_token_store.h"

namespace corvane::client {

// Notes that the sign-in listener handed the page a sign-in callback: the next commit of a new
// primary access token is that sign-in's.
void note_sign_in_callback(AppState& state);

// A commit of a new token that follows a sign-in callback not yet counted is a sign-in: it moves
// AppState::sign_ins once the token is in its slot. Renewals of the tokens (no callback between)
// and repeated commits of the slot's token leave it.
Status commit_access_token(AppState& state, std::string_view token, std::int64_t expires_at,
                           std::uint64_t expected_auth_generation,
                           const AccessTokenPersistTimings& timings = {});

Status commit_llm_access_token(AppState& state, std::string_view token, std::int64_t expires_at,
                               std::uint64_t expected_auth_generation,
                               const std::optional<ModelSession>& session);

// {"auth_generation","token_sha256","expires_at"} of the slot's token, or null when it is empty.
Result<OrderedJson> access_token_commit_evidence(AppState& state);
Result<OrderedJson> llm_access_token_commit_evidence(AppState& state);

// True when an unexpired primary token is in memory, or one is stored and adopted (unless a
// logout or a credential clean-up came during the read: StoredLoginMark). The auth commit lock is
// waited for on the blocking pool.
boost::asio::awaitable<Result<bool>> is_authenticated(AppState& state);

}  // namespace corvane::client
