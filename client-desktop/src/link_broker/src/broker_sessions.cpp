#include "link_broker/broker_sessions.h"

#include <algorithm>

#include "base/hex.h"
#include "base/utf8.h"
#include "helper_client/legacy_access_token.h"
#include "link_broker/broker_protocol.h"

namespace corvane::client {

SignInSnapshot cached_access_token_claims(AppState& state) {
  SignInSnapshot snapshot;
  // Before the token: a sign-in counts itself once its token is in the slot.
  snapshot.sign_ins = state.sign_ins.load();
  std::optional<TokenRecord> copy;
  if (!state.access_token_cell) return snapshot;
  {
    auto held = state.access_token_cell->lock();
    if (!held) return snapshot;
    copy = **held;
  }
  const auto now = static_cast<std::int64_t>(unix_time_now());
  if (!copy || copy->expires_at <= now) return snapshot;
  snapshot.signed_in = true;
  if (auto payload = decode_jwt_payload(copy->token); payload && payload->is_object()) {
    const auto sub = payload->find("sub");
    if (sub != payload->end() && sub->is_string()) {
      const std::string& text = sub->get_ref<const std::string&>();
      if (!trim_unicode_whitespace(text).empty()) snapshot.subject = text;
    }
  }
  return snapshot;
}

Result<std::string> issue_broker_session(BrokerSessionRegistry& registry, std::uint64_t auth_generation,
                                         const SignInSnapshot& taken_in) {
  std::string capability = new_bootstrap_capability();
  auto held = registry.lock();
  if (!held) return Error("Broker session registry unavailable");
  auto& sessions = **held;
  if (sessions.size() >= kMaxBrokerSessions) {
    auto oldest = std::min_element(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
      return a.second.last_use < b.second.last_use;
    });
    sessions.erase(oldest);
  }
  sessions[capability] = BrokerSession{taken_in.subject, std::chrono::steady_clock::now(), auth_generation,
                                       taken_in.sign_ins, !taken_in.signed_in};
  return capability;
}

namespace {

// Whether a sign-in or a logout came after the session was taken. Logout, revocation and the
// clearing of an expired sign-in move the auth generation; every sign-in moves the sign-in count,
// and a user signed in now who is not the one signed in when the session was taken (a token the
// client took from its store, not from a sign-in) ends it too. While nobody is signed in within
// the same generation and sign-in (an access token that expired and was not yet renewed) no
// sign-in has happened since.
bool session_ended(const BrokerSession& session, std::uint64_t current_generation,
                   const SignInSnapshot& now) {
  if (session.auth_generation != current_generation) return true;
  if (session.sign_ins != now.sign_ins) return true;
  if (!now.signed_in) return false;
  if (session.issued_signed_out) return true;
  return session.subject != now.subject;
}

}  // namespace

Status check_broker_session(BrokerSessionRegistry& registry, const std::optional<std::string>& capability,
                            std::uint64_t current_generation, const SignInSnapshot& now) {
  const Error refused{std::string(broker_codes::kSessionChanged)};
  if (!capability || capability->empty()) return refused;
  auto held = registry.lock();
  if (!held) return refused;
  auto& sessions = **held;
  // Every entry is compared in full, so the time taken tells nothing about how close a guess was.
  auto match = sessions.end();
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    if (constant_time_equals(it->first, *capability)) match = it;
  }
  if (match == sessions.end()) return refused;
  if (session_ended(match->second, current_generation, now)) {
    // An ended session never comes back, whoever signs in later.
    sessions.erase(match);
    return refused;
  }
  match->second.last_use = std::chrono::steady_clock::now();
  return {};
}

}  // namespace corvane::client
