/*
 * Carries out a logout from the command handler to the text shown to the caller. The handler reads
 * the count of completed logouts, then run_logout waits for the logout gate and either returns the
 * cached outcome of a run that finished meanwhile or performs its own. A run moves the counters
 * first, then takes the tunnel operation lock, tries the remote revocation, and clears the local
 * identity, tokens and metadata. Failures of the clean-up steps are collected and joined into one
 * error at the end, so that one failed step does not stop the next.
 */
#include "sign_out/logout.h"

#include <optional>

#include "app/persisted_state.h"
#include "files/logging.h"
#include "helper_client/client_state_helpers.h"
#include "llm_proxy/llm_proxy_state.h"
#include "provisioning/provisioning_helpers.h"
#include "provisioning/provisioning_transport.h"
#include "provisioning/session_metadata.h"
#include "session/credential_cleanup.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "corvane_vpn_client::logout";
constexpr std::string_view kRevokeRoute = "/api/v1/ziti/identity/";

Error lock_poisoned(const Error& error) {
  return Error("Lock poisoned: " + error.message());
}

// A failed earlier holder is logged but does not block access, so waiting calls can still be given
// a result.
PoisonableMutex<std::optional<LogoutOutcome>>::Guard lock_result_cache(AppState& state) {
  auto guard = state.logout_result_cache.lock_recovering();
  if (guard.recovered()) {
    log_error(kTarget, "recovering poisoned logout result cache", {text_field("error", kPoisonedLockText)});
  }
  return guard;
}

Status from_outcome(const LogoutOutcome& outcome) {
  if (outcome.ok) return {};
  return Error(outcome.error);
}

// Keeps only the message of an error. A success relies on a default-constructed outcome having ok
// set, because from_outcome decides by that field.
LogoutOutcome to_outcome(const Status& result) {
  if (result) return LogoutOutcome{};
  return LogoutOutcome{false, result.error().message()};
}

// The stored credential files, removed while the auth commit lock is held.
Status clear_stored_credentials() {
  return clear_access_token_files();
}

// Best effort: every outcome is only logged.
asio::awaitable<void> revoke_identity(std::string base_url, std::string token, std::string device_id,
                                      LogoutTimings timings) {
  std::optional<std::string> url = logout_revoke_url(base_url, device_id);
  if (!url) {
    log_warn(kTarget, "Logout revoke skipped: the stored Device ID is not a valid identity ID");
    co_return;
  }
  auto client = provisioning_client();
  if (!client) {
    log_warn(kTarget, "Logout revoke HTTP client unavailable; continuing",
             {text_field("error", client.error().message())});
    co_return;
  }
  // Holding a shared pointer in this frame keeps the client alive while the request is suspended.
  std::shared_ptr<const net::HttpClient> http = *client;
  std::string method = "DELETE";
  std::string label = "Logout revoke";
  std::optional<std::string> no_body;
  auto answer =
      co_await provision_exchange(*http, method, *url, token, no_body, label, timings.revoke_timeout);
  if (!answer) {
    log_warn(kTarget, "Logout revoke request failed (offline?); continuing",
             {text_field("error", answer.error().message())});
  } else if (answer->status >= 200 && answer->status <= 299) {
    log_info(kTarget, "Ziti identity revoked on logout", {text_field("device_id", device_id)});
  } else {
    // A 404, for example, ends up here while a 204 counts as revoked. Nothing is returned in
    // either case, so the logout goes on.
    log_warn(kTarget, "Logout revoke returned non-2xx",
             {display_field("status", answer->status), text_field("device_id", device_id)});
  }
}

// Step 13: the result from the privileged clean-up error and the authentication clean-up error.
Status logout_result(const std::optional<std::string>& privileged, const std::optional<std::string>& auth) {
  // Each combination has its own wording, so the text tells whether the VPN clean-up, the stored
  // authentication or both need attention.
  if (!privileged && !auth) return {};
  if (!privileged) {
    return Error(
        "Local session was cleared in memory, but persisted authentication cleanup needs attention: " +
        *auth);
  }
  if (!auth)
    return Error("Local session was cleared, but privileged VPN cleanup needs attention: " + *privileged);
  return Error("Local session was cleared in memory, but VPN cleanup failed: " + *privileged +
               "; persisted authentication cleanup failed: " + *auth);
}

// Step 11: a failed intent write matters only while "user_intent" may still be on disk.
std::optional<std::string> auth_cleanup_error(const Status& intent, const Status& tokens,
                                              const Status& metadata) {
  // Once the metadata is cleared, an intent error is dropped and only a token error counts. If
  // intent fails with "a", tokens succeed and metadata fails with "m", the result is "disconnected
  // intent persistence failed: a; m".
  if (metadata) {
    if (tokens) return std::nullopt;
    return tokens.error().message();
  }
  std::string joined;
  if (!intent) joined = "disconnected intent persistence failed: " + intent.error().message() + "; ";
  if (!tokens) joined += tokens.error().message() + "; ";
  joined += metadata.error().message();
  return joined;
}

// One logout run, under the logout gate.
asio::awaitable<Status> logout_run(shell::App& app, std::shared_ptr<AppState> state, SessionEndSeams seams,
                                   LogoutTimings timings) {
  // 1-2. The session ends and any connect attempt is superseded.
  state->auth_generation.fetch_add(1, std::memory_order_acq_rel);
  std::uint64_t sequence = 0;
  {
    auto guard = state->vpn_state.lock();
    if (!guard) co_return lock_poisoned(guard.error());
    // fetch_add returns the old value, so 1 is added to get this logout's own number: a counter at
    // 7 becomes 8 and sequence is 8. Doing this under the VPN-state lock keeps the new number and
    // the Connecting status together for others that take the lock.
    sequence = state->connect_attempt_id.fetch_add(1, std::memory_order_acq_rel) + 1;
    (*guard)->status = VpnStatus::Connecting;
    (*guard)->error.reset();
  }
  // The guard's block has ended, so the VPN-state lock is not held while publishing.
  publish_vpn_state(app, *state);

  // 3. Written before waiting for the tunnel lock, with the new counter value, so that an intent
  // write of the superseded attempt cannot land after it.
  std::string disconnected = "disconnected";
  // The result is kept for step 11 instead of ending the run here.
  Status intent = co_await persist_user_intent_once(*state, disconnected, sequence);

  // 4. A connect, disconnect, enrolment, quit or revocation that holds the lock finishes first.
  auto tunnel_gate = state->tunnel_operation_lock;
  // The turn is a local of the whole coroutine, so the lock covers the revocation, the reset and
  // the clearing up to the final publish.
  auto turn = co_await tunnel_gate->acquire();
  if (turn.outcome != Gate::Outcome::acquired) co_return Error("Tunnel operation lock is unavailable");

  // 5-7. What the revocation needs.
  std::optional<TokenRecord> token;
  {
    auto guard = state->access_token_cell->lock();
    if (!guard) co_return lock_poisoned(guard.error());
    // Copied so that the token lock is not held during the network request, and taken before step
    // 10 clears the slot.
    token = **guard;
  }
  std::function<Result<std::string>()> read_job;
  auto device_id = co_await read_device_id_timed(timed_reads::kDeviceId, read_job);
  std::string base_url;
  // Without settings the base URL stays empty, and the check in step 8 then skips the revocation.
  if (state->settings) {
    auto guard = state->settings->lock();
    if (!guard) co_return lock_poisoned(guard.error());
    base_url = (*guard)->provision_api_url;
  }

  // 8. Best effort, bounded by the revocation time-out.
  if (token && !token->token.empty() && device_id && !device_id->empty() && !base_url.empty()) {
    co_await revoke_identity(base_url, token->token, *device_id, timings);
  }

  // 9. The helper clears the tunnel and the identity.
  std::optional<std::string> privileged;
  // An empty seam also arrives here as an error, so a missing reset is reported as a failed
  // privileged clean-up. The error is remembered and the local credentials are still cleared.
  Status reset = co_await reset_identity_through(seams, *state);
  if (!reset) {
    log_error(kTarget, "failed to confirm privileged cleanup on logout",
              {text_field("error", reset.error().message())});
    privileged = reset.error().message();
  }

  // 10. Tokens and credential files, then (with no token-slot lock held) the device assertion,
  // then the session metadata.
  std::function<Status()> clear_files = clear_stored_credentials;
  Status tokens = co_await clear_persisted_access_token(state, clear_files);
  if (!tokens) {
    log_error(kTarget, "failed to durably clear access token files on logout",
              {text_field("error", tokens.error().message())});
  }
  if (state->llm_proxy) clear_device_assertion_cache(*state->llm_proxy);
  Status metadata = co_await clear_session_metadata(*state);
  if (!metadata) {
    log_error(kTarget, "failed to durably clear session metadata on logout",
              {text_field("error", metadata.error().message())});
  }
  // Evaluated only after all three results are known, because whether the intent error counts
  // depends on the metadata result.
  const std::optional<std::string> auth = auth_cleanup_error(intent, tokens, metadata);

  // 12. The final state.
  {
    // Replacing the whole value removes both the Connecting status set in step 1 and any error
    // text stored since.
    auto guard = state->vpn_state.lock();
    if (!guard) co_return lock_poisoned(guard.error());
    **guard = VpnState{};
  }
  // The miss counters start again from zero, so misses counted before the logout do not carry
  // over.
  state->vpn_miss_streak.store(0, std::memory_order_release);
  state->vpn_miss_at.store(0, std::memory_order_release);
  publish_vpn_state(app, *state);
  co_return logout_result(privileged, auth);
}

asio::awaitable<Result<OrderedJson>> logout_command(CommandContext context, SessionEndSeams seams,
                                                    LogoutTimings timings) {
  std::shared_ptr<AppState> state = context.state;
  // Must be read before the logout gate is awaited. If two calls both read 4 and the first
  // finishes, the count becomes 5; the second then sees 5 instead of 4 and joins that result. Read
  // after the wait, it would match and the logout would run twice.
  const std::uint64_t observed = state->completed_logouts.load(std::memory_order_acquire);
  Status result = co_await run_logout(*context.app, state, observed, seams, timings);
  if (!result) co_return result.error();
  co_return OrderedJson(nullptr);
}

}  // namespace

asio::awaitable<Status> reset_identity_through(SessionEndSeams seams, AppState& state) {
  // Calling an empty std::function would throw, so the missing seam is turned into an ordinary
  // error first.
  if (!seams.reset_identity) co_return Error(std::string(kIdentityResetUnavailable));
  co_return co_await seams.reset_identity(state);
}

std::optional<std::string> logout_revoke_url(std::string_view base_url, std::string_view device_id) {
  if (!is_valid_device_id(device_id)) return std::nullopt;
  return provisioning_url(base_url, kRevokeRoute) + std::string(device_id);
}

asio::awaitable<Status> run_logout(shell::App& app, std::shared_ptr<AppState> state,
                                   std::uint64_t observed_completed, SessionEndSeams seams,
                                   LogoutTimings timings) {
  auto logout_gate = state->logout_gate;
  auto turn = co_await logout_gate->acquire();
  if (turn.outcome != Gate::Outcome::acquired) co_return Error("Logout lock is unavailable");

  // A logout finished after this call began: its result is this call's result.
  if (state->completed_logouts.load(std::memory_order_acquire) != observed_completed) {
    // The outcome is copied out so that the cache lock is released before the coroutine returns. A
    // cached failure is handed on as it is, without another attempt.
    std::optional<LogoutOutcome> cached;
    {
      auto cache = lock_result_cache(*state);
      cached = *cache;
    }
    if (!cached) co_return Error(std::string(kOverlappingLogoutWithoutResult));
    co_return from_outcome(*cached);
  }

  // An early error return from the run is cached and counted like any other result, so overlapping
  // calls receive that error too.
  Status result = co_await logout_run(app, state, seams, timings);
  {
    auto cache = lock_result_cache(*state);
    *cache = to_outcome(result);
  }
  // After the cache was written: a waiting call that sees the new count finds the new result.
  state->completed_logouts.fetch_add(1, std::memory_order_acq_rel);
  co_return result;
}

// Tries the gate instead of waiting for it: failing to get it means another call holds it. A gate
// obtained by the probe is held only until this function returns.
bool logout_in_progress(AppState& state) {
  auto probe = state.logout_gate->try_acquire();
  return !probe.has_value();
}

Status register_logout_commands(CommandRegistry& registry, SessionEndSeams seams, LogoutTimings timings) {
  // The seams and timings are captured by value and passed on by value, so each logout coroutine
  // owns its copies after this registration has returned.
  CORVANE_TRY_STATUS(registry.add_task("logout", [seams, timings](CommandContext context, CommandArgs) {
    return logout_command(std::move(context), seams, timings);
  }));
  return registry.add_inline("logout_in_progress", [](const CommandContext& context, const CommandArgs&) {
    return Result<OrderedJson>(OrderedJson(logout_in_progress(*context.state)));
  });
}

}  // namespace corvane::client
