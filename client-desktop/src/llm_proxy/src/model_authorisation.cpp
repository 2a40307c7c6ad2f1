// The model token read and its recovery, and the device assertion with its cache.
#include "base/random.h"
#include "files/logging.h"
#include "llm_proxy/llm_proxy_state.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

LlmProxyError recovery_unavailable() {
  return LlmProxyError::make(llm_codes::kAuthRequired, llm_messages::kRecoveryUnavailable, 401);
}
LlmProxyError session_changed() {
  return LlmProxyError::make(llm_codes::kSessionChanged, llm_messages::kSessionChanged, 401);
}
LlmProxyError sign_in_expired() {
  return LlmProxyError::make(llm_codes::kAuthRequired, llm_messages::kSignInExpired, 401);
}
LlmProxyError state_invalid() {
  return LlmProxyError::make(llm_codes::kClientStateInvalid, llm_messages::kClientStateInvalid, 503);
}

void mark_recovery(LlmProxyState& state, std::uint64_t generation) {
  if (auto guard = state.last_recovery.lock()) **guard = std::make_pair(generation, steady_clock::now());
}

}  // namespace

// Returns a copy of the token, so the lock is not held while the caller uses it. A missing, blank
// or expired token gives the caller's code with 401, while a lock that cannot be taken gives a 503
// state error. Expiry is strict: a token expiring at 1000 is refused when the clock reads 1000.
std::variant<std::string, LlmProxyError> read_token_slot(const TokenCell& slot, std::string_view code,
                                                         std::string_view message) {
  auto guard = slot->lock();
  if (!guard) return state_invalid();
  const std::optional<TokenRecord>& held = **guard;
  if (held && !is_blank(held->token) && unix_now_seconds() < held->expires_at) return held->token;
  return LlmProxyError::make(code, message, 401);
}

// An empty result means both tokens are usable and the caller may retry. The generation ties the
// attempt to one sign-in, and rejected_token is the model token the gateway turned down, if there
// was one. Attempts run one at a time, and each reaches the refresh hook only if no earlier
// attempt has already solved the problem and the spacing rule allows it.
asio::awaitable<std::optional<LlmProxyError>> recover_model_token(std::shared_ptr<LlmProxyState> state,
                                                                  std::uint64_t generation,
                                                                  std::optional<std::string> rejected_token) {
  auto acquired = co_await state->token_recovery_lock->acquire_until(steady_clock::now() +
                                                                     state->config.recovery_lock_wait);
  if (acquired.outcome != Gate::Outcome::acquired) co_return recovery_unavailable();
  // The sign-in may have changed while this call waited for its turn.
  if (llm_proxy_auth_generation(*state) != generation) co_return session_changed();

  auto model =
      read_token_slot(state->model_token, llm_codes::kAuthRequired, llm_messages::kModelTokenUnavailable);
  auto primary =
      read_token_slot(state->primary_token, llm_codes::kAuthRequired, llm_messages::kSignInTokenUnavailable);
  // A caller that queued behind a successful refresh finds a different model token and returns
  // without a second one. If the slot still holds the rejected token, its unexpired date is not
  // enough and the refresh goes ahead.
  if (std::holds_alternative<std::string>(primary) && std::holds_alternative<std::string>(model) &&
      (!rejected_token || std::get<std::string>(model) != *rejected_token)) {
    co_return std::nullopt;
  }
  {
    // Check and mark happen under one lock, and the mark is set before the refresh starts.
    auto guard = state->last_recovery.lock();
    if (!guard) co_return recovery_unavailable();
    const auto& mark = **guard;
    // Elapsed time is cut to whole seconds: with a spacing of 30 s, 29.9 s counts as 29 and is
    // refused, while 30.0 s passes. A mark from another generation does not hold this one back.
    if (mark && mark->first == generation &&
        duration_cast<seconds>(steady_clock::now() - mark->second) < state->config.recovery_spacing) {
      co_return recovery_unavailable();
    }
    **guard = std::make_pair(generation, steady_clock::now());
  }
  std::shared_ptr<const LlmAuthHooks> hooks;
  if (auto guard = state->auth_hooks.lock()) hooks = **guard;
  if (!hooks || !hooks->request_token_refresh) co_return recovery_unavailable();
  Status refreshed = co_await hooks->request_token_refresh();
  // Marked again whether or not the refresh worked, so the spacing runs from the end of the
  // attempt and a slow refresh does not use it up.
  mark_recovery(*state, generation);
  if (!refreshed) co_return recovery_unavailable();
  // Tokens that arrived during the wait may belong to a new sign-in and must not complete the old
  // request.
  if (llm_proxy_auth_generation(*state) != generation) co_return session_changed();
  // A refresh that reports success is not taken as proof: both slots are read again and must hold
  // usable tokens.
  auto fresh =
      read_token_slot(state->model_token, llm_codes::kAuthRequired, llm_messages::kModelTokenUnavailable);
  if (auto* error = std::get_if<LlmProxyError>(&fresh)) co_return *error;
  auto signed_in =
      read_token_slot(state->primary_token, llm_codes::kAuthRequired, llm_messages::kSignInTokenUnavailable);
  if (auto* error = std::get_if<LlmProxyError>(&signed_in)) co_return *error;
  co_return std::nullopt;
}

// Each call gets a fresh request id, while the generation is the caller's, tying the request to
// the sign-in it was made for.
TokenRequestEvent llm_recovery_token_request(std::uint64_t auth_generation) {
  TokenRequestEvent event;
  event.request_id = "llm-refresh-" + new_uuid_v4();
  event.service = "llm-recovery";
  event.audience = "";
  event.auth_generation = auth_generation;
  return event;
}

// The epoch reveals a cache clear since the caller began; the token comparison reveals a primary
// token that was replaced or has expired. Either one ends the context.
bool is_assertion_context_current(LlmProxyState& state, std::uint64_t epoch, std::string_view token) {
  if (state.assertion_epoch.load(std::memory_order_acquire) != epoch) return false;
  auto current = read_token_slot(state.primary_token, llm_codes::kAuthRequired, llm_messages::kSignInExpired);
  const auto* text = std::get_if<std::string>(&current);
  return text != nullptr && *text == token;
}

// An error means the cache could not be read, while an empty optional is an ordinary miss. The
// margin keeps entries close to expiry from being reused: at time 1000 with a margin of 60, an
// entry expiring at 1060 is a miss and one expiring at 1061 is a hit.
std::variant<std::optional<std::string>, LlmProxyError> cached_device_assertion(LlmProxyState& state,
                                                                                std::string_view token) {
  auto guard = state.assertion_cache.lock();
  if (!guard) return state_invalid();
  const auto& entry = **guard;
  if (entry && entry->token == token &&
      entry->expires_at > unix_now_seconds() + state.config.assertion_reuse_margin_seconds) {
    return std::optional<std::string>(entry->assertion);
  }
  return std::optional<std::string>();
}

void clear_device_assertion_cache(LlmProxyState& state) {
  auto guard = state.assertion_cache.lock_recovering();
  // Advanced while the cache lock is held. A fetch in flight checks the epoch under the same lock
  // before it stores, so it either stores first and is cleared here, or sees the new epoch and
  // drops its answer.
  state.assertion_epoch.fetch_add(1, std::memory_order_acq_rel);
  if (guard.recovered()) {
    log_warn(kLlmProxyLogTarget, "LLM device assertion cache lock poisoned during auth cleanup", {});
    return;
  }
  *guard = std::nullopt;
}

// Looks in the cache, queues for the single fetch slot, looks again, and only then fetches. The
// epoch and token taken at the start identify the session, and an assertion is handed out only if
// both still hold at the end.
asio::awaitable<std::variant<std::string, LlmProxyError>> acquire_device_assertion(
    std::shared_ptr<LlmProxyState> state) {
  // Read before the token, so a clear between the two reads makes the later context checks fail.
  const std::uint64_t epoch = state->assertion_epoch.load(std::memory_order_acquire);
  auto primary =
      read_token_slot(state->primary_token, llm_codes::kAuthRequired, llm_messages::kSignInExpired);
  if (auto* error = std::get_if<LlmProxyError>(&primary)) co_return *error;
  const std::string token = std::get<std::string>(primary);

  // A usable cached assertion, checked against the session of this call.
  auto look_up = [&]() -> std::optional<std::variant<std::string, LlmProxyError>> {
    auto cached = cached_device_assertion(*state, token);
    if (auto* error = std::get_if<LlmProxyError>(&cached)) return *error;
    auto& hit = std::get<std::optional<std::string>>(cached);
    if (!hit) return std::nullopt;
    // A hit whose session has since ended becomes a sign-in error; it does not lead to a new
    // fetch.
    if (is_assertion_context_current(*state, epoch, token)) return *hit;
    return sign_in_expired();
  };
  if (auto found = look_up()) co_return std::move(*found);

  auto fetch_permit = co_await state->assertion_fetch_lock->acquire();
  if (fetch_permit.outcome != Gate::Outcome::acquired) co_return sign_in_expired();
  // Callers that waited while another one fetched find its result here, so a burst of requests for
  // one token costs one fetch.
  if (auto found = look_up()) co_return std::move(*found);

  if (!state->fetch_device_assertion) {
    co_return LlmProxyError::make(llm_codes::kClientUnavailable, llm_messages::kClientUnavailable, 503);
  }
  auto fetched = co_await state->fetch_device_assertion(token, epoch);
  if (auto* error = std::get_if<LlmProxyError>(&fetched)) co_return *error;
  DeviceAssertionAnswer answer = std::get<DeviceAssertionAnswer>(std::move(fetched));
  // Only a blank or already expired answer is refused; the reuse margin is not applied. At time
  // 1000 with a margin of 60, an answer expiring at 1030 serves this caller, but the next lookup
  // misses and fetches again.
  if (is_blank(answer.assertion) || answer.expires_at <= unix_now_seconds()) {
    co_return LlmProxyError::make(llm_codes::kControlPlaneInvalidResponse, llm_messages::kControlPlaneExpired,
                                  503);
  }
  // The lock spans the context check and the store, which closes the gap in which a clear could
  // slip between them.
  auto guard = state->assertion_cache.lock();
  if (!guard) co_return state_invalid();
  if (!is_assertion_context_current(*state, epoch, token)) co_return sign_in_expired();
  **guard = AssertionCacheEntry{token, answer.assertion, answer.expires_at};
  co_return std::move(answer.assertion);
}

}  // namespace corvane::client
