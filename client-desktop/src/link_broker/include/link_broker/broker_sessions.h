// Session capabilities: "launch" trades the bootstrap capability for one, and every other request
// must carry one that is still valid. A session belongs to the sign-in it was taken in: every
// later sign-in and logout ends it (a logout, a revocation or the clearing of an expired sign-in
// moves the auth generation; every sign-in, of the same user or another, moves the sign-in count,
// and a user signed in who was not signed in when the session was taken ends it as well). A
// renewal of the signed-in user's tokens is no sign-in. An ended session is removed; its client
// launches again.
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
  std::uint64_t sign_ins = 0;  // AppState::sign_ins
};

// From the in-memory access token: signed in while its expiry lies after the current Unix second;
// the subject is the token's non-blank `sub` claim (decoded without verification). A lock broken
// by an earlier failure counts as signed out. The sign-in count is read before the token, so a
// snapshot with a sign-in's count holds that sign-in's token.
SignInSnapshot cached_access_token_claims(AppState& state);

// A new capability in the registry for the sign-in state `taken_in` (the least recently used
// session makes room when 64 exist). Error: "Broker session registry unavailable".
Result<std::string> issue_broker_session(BrokerSessionRegistry& registry, std::uint64_t auth_generation,
                                         const SignInSnapshot& taken_in);

// Whether the capability names a session that is valid now: taken in the current auth generation
// and the current sign-in (no sign-in since, whoever signed in), and since then no one signed in
// but the user signed in when it was taken (the same subject; a session taken signed out ends at
// the first user seen signed in). Every refusal is "SESSION_CHANGED".
Status check_broker_session(BrokerSessionRegistry& registry, const std::optional<std::string>& capability,
                            std::uint64_t current_generation, const SignInSnapshot& now);

}  // namespace corvane::client
