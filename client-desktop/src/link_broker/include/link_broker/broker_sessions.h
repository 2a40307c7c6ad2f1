// Session capabilities: "launch" trades the bootstrap capability for one, and every other request
// must carry one that is still valid. A session belongs to the sign-in it was taken in: every
// later sign-in and logout ends it (a logout, a revocation or the clearing of an expired sign-in
// moves the auth generation; a sign-in shows as a user signed in who was not signed in when the
// session was taken). An ended session is removed; its client launches again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "base/result.h"
#include "link_broker/broker_state.h"

namespace corvane::client {

// Who is signed in, as the broker sees it for one request.
struct SignInSnapshot {
  bool signed_in = false;
  std::optional<std::string> subject;
};

// From the in-memory access token: signed in while its expiry lies after the current Unix second;
// the subject is the token's non-blank `sub` claim (decoded without verification). A lock broken
// by an earlier failure counts as signed out.
SignInSnapshot cached_access_token_claims(AppState& state);

// A new capability in the registry (the least recently used one makes room when 64 exist).
// Error: "Broker session registry unavailable".
Result<std::string> issue_broker_session(BrokerSessionRegistry& registry, std::uint64_t auth_generation,
                                         const std::optional<std::string>& subject, bool signed_in);

// Whether the capability names a session that is valid now: taken in the current auth
// generation, and since then no one signed in but the user signed in when it was taken (the same
// subject; a session taken signed out ends at the first sign-in seen). Every refusal is
// "SESSION_CHANGED".
Status check_broker_session(BrokerSessionRegistry& registry, const std::optional<std::string>& capability,
                            std::uint64_t current_generation, const SignInSnapshot& now);

}  // namespace corvane::client
