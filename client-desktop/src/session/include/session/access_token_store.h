// The primary access token at rest: the text rules every access token must meet, the expiry
// test, and the protected file `access_token.dpapi` of the data folder (with the plain files of
// older clients, which are still read and then removed).
//
// Stored form: DPAPI blob of "CVAT" "1" 0x00 followed by the compact JSON
// {"version":1,"token":…,"expires_at":…}. Older forms: a DPAPI blob of the bare token, or the
// plain files `access_token` and `access_token_expires_at`.
//
// Loading and persisting block (files, DPAPI): run them on the blocking pool. Error texts never
// carry the token.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "base/result.h"

namespace corvane::client {

inline constexpr std::size_t kMaxAccessTokenBytes = 262144;
inline constexpr std::uint64_t kAccessTokenFileLimit = 1048576;
inline constexpr std::string_view kAccessTokenFileName = "access_token.dpapi";

// Non-empty after trimming, at most 262144 bytes untrimmed. Errors:
// "Invalid access token: empty token", "Invalid access token: exceeds 262144 bytes".
Status validate_access_token_text(std::string_view token);

// The token is not blank and its expiry is strictly later than the current Unix second.
bool token_is_unexpired(const TokenRecord& entry);

// Puts `candidate` into the slot unless the slot already holds an unexpired token.
void keep_unexpired_token(std::optional<TokenRecord>& slot, TokenRecord candidate);

// The stored token and its expiry (no expiry check). "Not authenticated - please log in first"
// when nothing is stored.
Result<TokenRecord> load_access_token();

// Waits between failed persistence attempts (50 ms times the number of failures so far); tests
// shorten it.
struct AccessTokenPersistTimings {
  std::chrono::milliseconds retry_step{50};
};

// Writes `access_token.dpapi` durably (three attempts), then removes the plain files of older
// clients (a failure there is only logged).
Status persist_access_token(std::string_view token, std::int64_t expires_at,
                            const AccessTokenPersistTimings& timings = {});

}  // namespace corvane::client
