#include "link_broker/broker_sessions.h"

#include <algorithm>

#include "base/hex.h"
#include "base/utf8.h"
#include "helper_client/legacy_access_token.h"
#include "link_broker/broker_protocol.h"

namespace corvane::client {

SignInSnapshot cached_access_token_claims(AppState& state) {
  std::optional<TokenRecord> copy;
  if (!state.access_token_cell) return {};
  {
    auto held = state.access_token_cell->lock();
    if (!held) return {};
    copy = **held;
  }
  const auto now = static_cast<std::int64_t>(unix_time_now());
  if (!copy || copy->expires_at <= now) return {};
  SignInSnapshot snapshot;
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
                                         const std::optional<std::string>& subject, bool signed_in) {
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
  sessions[capability] =
      BrokerSession{subject, std::chrono::steady_clock::now(), auth_generation, !signed_in};
  return capability;
}

Status check_broker_session(BrokerSessionRegistry& registry, const std::optional<std::string>& capability,
                            std::uint64_t current_generation,
                            const std::optional<std::string>& current_subject) {
  const Error refused{std::string(broker_codes::kSessionChanged)};
  if (!capability || capability->empty()) return refused;
  auto held = registry.lock();
  if (!held) return refused;
  auto& sessions = **held;
  // Every entry is compared in full, so the time taken tells nothing about how close a guess was.
  BrokerSession* match = nullptr;
  for (auto& [issued, session] : sessions) {
    if (constant_time_equals(issued, *capability)) match = &session;
  }
  if (match == nullptr) return refused;
  BrokerSession& session = *match;
  if (session.auth_generation != current_generation) {
    if (!session.subject) {
      if (!current_subject || !session.issued_signed_out) return refused;
      session.subject = current_subject;
      session.issued_signed_out = false;
    } else if (!current_subject || *current_subject != *session.subject) {
      return refused;
    }
    session.auth_generation = current_generation;
  }
  session.last_use = std::chrono::steady_clock::now();
  return {};
}

}  // namespace corvane::client
