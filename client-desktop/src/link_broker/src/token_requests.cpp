/*
 * Matches token requests that go out as events with the completions that come back for them. A
 * request registers a pending entry holding a reply sender, emits its event and waits on its slot;
 * resolve_token_request takes the entry out by id and sends the outcome that wakes the waiter.
 * Both sides compare auth generations, so an answer that straddles a change of generation ends as
 * kSessionChanged.
 */
#include "link_broker/token_requests.h"

#include <array>

#include <boost/asio/this_coro.hpp>

#include "app/client_events.h"
#include "base/random.h"
#include "helper_client/legacy_access_token.h"
#include "link_broker/broker_protocol.h"
#include "session/access_token_store.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kRegistryUnavailable = "Broker token request registry unavailable";
constexpr std::string_view kLlmRecoveryService = "llm-recovery";
constexpr std::string_view kLlmRefreshIdPrefix = "llm-refresh-";
// The last second of the year 262143, the latest expiry that still reads as a date.
constexpr std::int64_t kLatestExpiry = 8210298412799;

constexpr std::array<std::string_view, 5> kPassedCodes = {
    broker_codes::kLinkReauthRequired, broker_codes::kAudienceNotAllowed, broker_codes::kLinkNotLoggedIn,
    broker_codes::kLinkNotConnected, broker_codes::kSessionChanged};

// An error code outweighs a token sent along with it, and a completion with neither a usable token
// nor an error code becomes kTokenResponseInvalid.
TokenOutcome choose_outcome(const TokenRequestCompletion& completion) {
  if (completion.token && completion.expires_at && !completion.error_code) {
    const std::int64_t expires_at = *completion.expires_at;
    const auto now = static_cast<std::int64_t>(unix_time_now());
    // The expiry must lie strictly in the future: with now at 1000, 1000 is refused and 1001
    // passes.
    if (validate_access_token_text(*completion.token) && expires_at > now && expires_at <= kLatestExpiry) {
      return IssuedToken{*completion.token, expires_at};
    }
    return std::string(broker_codes::kTokenResponseInvalid);
  }
  if (completion.error_code) return normalize_broker_error_code(*completion.error_code);
  return std::string(broker_codes::kTokenResponseInvalid);
}

}  // namespace

// A state that cannot be locked counts as not connected.
bool read_vpn_connected_flag(AppState& state) {
  auto held = state.vpn_state.lock();
  return held && (*held)->status == VpnStatus::Connected;
}

// Codes outside the list become kTokenRefreshFailed, so free text from a completion does not reach
// the waiter.
std::string normalize_broker_error_code(std::string_view code) {
  for (const std::string_view passed : kPassedCodes) {
    if (code == passed) return std::string(code);
  }
  return std::string(broker_codes::kTokenRefreshFailed);
}

void remove_pending_token_request(TokenRequestRegistry& registry, std::string_view request_id) {
  std::optional<PendingTokenRequest> removed;
  {
    auto held = registry.lock();
    if (!held) return;
    auto found = (*held)->find(request_id);
    if (found == (*held)->end()) return;
    removed = std::move(found->second);
    (*held)->erase(found);
  }
  // `removed` closes its slot here, outside the lock.
}

// The entry leaves the registry under the lock, before the completion is judged. Each request can
// therefore be resolved once, even by an answer that is then refused; a repeat for the same id
// gets kRequestNotPending. Replies are sent after the lock is released.
Status resolve_token_request(AppState& state, const TokenRequestCompletion& completion) {
  if (!state.broker) return Error(std::string(broker_codes::kRequestNotPending));
  std::optional<PendingTokenRequest> pending;
  {
    auto held = state.broker->token_requests.lock();
    if (!held) return Error(std::string(kRegistryUnavailable));
    auto found = (*held)->find(completion.request_id);
    if (found == (*held)->end()) return Error(std::string(broker_codes::kRequestNotPending));
    pending = std::move(found->second);
    (*held)->erase(found);
  }
  const std::uint64_t current = state.auth_generation.load(std::memory_order_acquire);
  // Both comparisons are needed. A request made in generation 4 and completed with 4 is still
  // refused if the client has since moved to 5, and a completion naming 5 does not fit an entry
  // made in 4.
  if (completion.expected_auth_generation != pending->auth_generation ||
      completion.expected_auth_generation != current) {
    pending->reply.send(std::string(broker_codes::kSessionChanged));
    return Error(std::string(kAuthOperationStale));
  }
  // The waiter gets the error while the completing caller gets success, because its answer was
  // taken and the request is settled.
  if (!read_vpn_connected_flag(state)) {
    pending->reply.send(std::string(broker_codes::kLinkNotConnected));
    return {};
  }
  pending->reply.send(choose_outcome(completion));
  return {};
}

asio::awaitable<Status> request_llm_token_refresh(shell::App& app) {
  auto state = app.try_state<AppState>();
  if (!state || !state->broker) co_return Error(std::string(broker_codes::kBrokerUnavailable));
  BrokerState& broker = *state->broker;
  const std::uint64_t generation = state->auth_generation.load(std::memory_order_acquire);
  const std::string request_id = std::string(kLlmRefreshIdPrefix) + new_uuid_v4();

  TokenReplySlot slot(co_await asio::this_coro::executor);
  // Registered before the event goes out, since a completion may arrive before the emit returns
  // and would otherwise find nothing pending.
  if (!register_pending_broker_request(broker.token_requests.lock(), request_id,
                                       PendingTokenRequest{generation, slot.sender()})) {
    co_return Error(std::string(broker_codes::kBrokerUnavailable));
  }
  TokenRequestEvent event{request_id, std::string(kLlmRecoveryService), "", generation, std::nullopt};
  if (!emit_token_request(app, event)) {
    remove_pending_token_request(broker.token_requests, request_id);
    co_return Error(std::string(broker_codes::kBrokerUnavailable));
  }
  std::optional<TokenOutcome> outcome = co_await slot.wait(broker.timings.llm_refresh_wait);
  // After a timeout the entry is still registered and has to go, or a late completion would find
  // it. After an answer the resolver has already removed it and this call does nothing.
  remove_pending_token_request(broker.token_requests, request_id);
  // Checked before the outcome, so a changed generation wins over a timeout and even over an
  // issued token.
  if (state->auth_generation.load(std::memory_order_acquire) != generation) {
    co_return Error(std::string(broker_codes::kSessionChanged));
  }
  if (!outcome) co_return Error(std::string(broker_codes::kTokenRefreshFailed));
  if (const auto* code = std::get_if<std::string>(&*outcome)) co_return Error(*code);
  // The issued token itself is dropped here; the caller learns only that the refresh succeeded.
  co_return Status{};
}

Status register_link_broker_commands(CommandRegistry& registry) {
  return register_complete_token_request(registry, resolve_token_request);
}

}  // namespace corvane::client
