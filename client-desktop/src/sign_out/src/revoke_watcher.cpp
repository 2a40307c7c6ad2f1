/*
 * Polls the server for the status of this machine's identity and drops the local session or
 * identity when the answer demands it. The endless loop sleeps for the watcher's delay, then runs
 * one cycle: snapshot the session, ask the server, and hand a revoked or re-enrol answer to a path
 * that takes the tunnel operation lock. The session can change during those waits, so the
 * generation and token from the snapshot are checked again before anything is changed. The watcher
 * state carries the failure count, the next delay and an unfinished identity reset between cycles;
 * a pending reset is retried instead of asking the server.
 */
#include "sign_out/revoke_watcher.h"

#include <array>
#include <chrono>
#include <exception>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/blocking.h"
#include "app/client_events.h"
#include "app/persisted_state.h"
#include "base/random.h"
#include "base/utf8.h"
#include "enrolment/identity_files.h"
#include "files/logging.h"
#include "helper_client/legacy_access_token.h"
#include "llm_proxy/llm_proxy_state.h"
#include "platform/file_system.h"
#include "provisioning/session_metadata.h"
#include "session/credential_cleanup.h"
#include "ziti/connect_helpers.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
constexpr std::string_view kTarget = "corvane_vpn_client::revoke_watcher";

// Without a registered tray state there is no quit flag to read, and the answer is false.
bool quitting(shell::App& app) {
  auto tray = app.try_state<TrayRuntimeState>();
  return tray && tray->quit_in_progress.load(std::memory_order_acquire);
}

// Missing metadata, or a path that is not a regular file such as a directory, counts as no
// identity.
bool protected_identity_file_present() {
  auto metadata = platform::file_metadata(protected_identity_path());
  return metadata && metadata->type == platform::FileType::regular;
}

asio::awaitable<Result<std::string>> machine_id_timed() {
  std::function<Result<std::string>()> job;
  co_return co_await read_machine_id_timed(timed_reads::kMachineId, job);
}

// Uniform over 0..max from the secure random source (rejection sampling, no modulo bias).
std::uint64_t secure_random_up_to(std::uint64_t max) {
  // range is max + 1, which would wrap to 0 for the largest value and make the modulo below divide
  // by zero. Lowering max by one avoids that, at the cost of that single top value not being
  // drawn.
  if (max == std::numeric_limits<std::uint64_t>::max()) max -= 1;
  const std::uint64_t range = max + 1;
  // The largest multiple of range that fits in 64 bits. For max = 9, range is 10 and
  // 18446744073709551615 % 10 is 5, so the top six values, ending in 610 to 615, are drawn again
  // and each remainder keeps the same number of sources.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % range;
  for (;;) {
    std::array<std::uint8_t, 8> bytes{};
    fill_random(bytes);
    std::uint64_t value = 0;
    for (std::uint8_t byte : bytes) value = (value << 8) | byte;
    if (value < limit) return value % range;
  }
}

// Fills in just the callables that are empty, so a caller can replace one of them and keep the
// real ones for the rest. The seams are left as given.
RevokeWatcherDeps with_defaults(RevokeWatcherDeps deps) {
  if (!deps.protected_identity_present) deps.protected_identity_present = protected_identity_file_present;
  if (!deps.read_machine_id) deps.read_machine_id = machine_id_timed;
  if (!deps.fetch_status) deps.fetch_status = fetch_identity_status;
  if (!deps.random_below_or_equal) deps.random_below_or_equal = secure_random_up_to;
  return deps;
}

// A counted failure: the count grows (saturating) and the next wait is the back-off delay.
void back_off(RevokeWatcherState& watcher, const RevokeWatcherDeps& deps) {
  // Saturating matters because a wrap to 0 would drop a long failure streak back to the shortest
  // back-off.
  if (watcher.consecutive_failures != std::numeric_limits<std::uint32_t>::max())
    ++watcher.consecutive_failures;
  // The jitter is added after the cap inside revoke_backoff_base, so a wait can exceed backoff_cap
  // by up to jitter_max.
  const auto jitter = deps.random_below_or_equal(static_cast<std::uint64_t>(deps.timings.jitter_max.count()));
  watcher.delay = revoke_backoff_base(watcher.consecutive_failures, deps.timings) +
                  milliseconds(static_cast<milliseconds::rep>(jitter));
}

std::array<LogField, 2> backoff_fields(const RevokeWatcherState& watcher) {
  return {display_field("consecutive_failures", watcher.consecutive_failures),
          text_field("next_delay", std::to_string(watcher.delay.count()) + "ms")};
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? "Some(" + *value + ")" : std::string("None");
}

Status clear_stored_credentials() {
  return clear_access_token_files();
}

// Started without waiting: the failure history keeps the evidence of a clean-up that failed.
void retain_token_cleanup_evidence(const SessionEndSeams& seams, std::string error) {
  asio::post(blocking_pool(), [append = seams.append_failure_history, error = std::move(error)] {
    // Starts as an error so that an absent append callback is logged in the same way as a failed
    // append.
    Status recorded = Error(std::string(kFailureHistoryUnavailable));
    if (append) recorded = append(kRevokedTokenCleanupCategory, error);
    if (!recorded) {
      log_warn(kTarget, "revoke-watcher: failed to retain token cleanup evidence",
               {text_field("record_error", recorded.error().message())});
    }
  });
}

// The tunnel-lock holder's view: the quit or a changed session abandons the path.
bool may_act(shell::App& app, AppState& state, std::uint64_t generation, const std::string& token,
             std::string_view stale_message) {
  // A quit abandons the path silently; just the stale session is logged.
  if (quitting(app)) return false;
  if (!session_still_current(state, generation, token)) {
    log_info(kTarget, stale_message);
    return false;
  }
  return true;
}

asio::awaitable<void> revocation_path(shell::App& app, std::shared_ptr<AppState> state,
                                      std::uint64_t generation, std::string token, ZitiIdentityStatus status,
                                      RevokeWatcherDeps deps) {
  // This copy of the lock handle and the turn below are locals of the coroutine, so they last
  // through every later step.
  auto tunnel_gate = state->tunnel_operation_lock;
  auto turn = co_await tunnel_gate->acquire();
  if (turn.outcome != Gate::Outcome::acquired) co_return;
  // The wait for the lock can be long, and the user may have signed out or in again meanwhile.
  // Acting on the old answer would then wipe the new session.
  if (!may_act(app, *state, generation, token,
               "revoke-watcher: revocation became stale while waiting for the connection operation lock")) {
    co_return;
  }
  log_warn(kTarget, "revoke-watcher: server reports identity revoked (id=" +
                        optional_text(status.identity_id) + ", at=" + optional_text(status.revoked_at) + ")");

  // Moved on before the first clean-up step, so work that compares against the old generation sees
  // its session as superseded while the files are still being cleared.
  state->auth_generation.fetch_add(1, std::memory_order_acq_rel);
  // fetch_add returns the value before the addition, so the + 1 gives this run's own number: a
  // stored 7 becomes 8 and sequence is 8. The disconnected intent is written under that number.
  const std::uint64_t sequence = state->connect_attempt_id.fetch_add(1, std::memory_order_acq_rel) + 1;
  std::string disconnected = "disconnected";
  // From here on a failed step is logged and the next one still runs, so one stuck file does not
  // keep the remaining credentials or the identity in place.
  Status intent = co_await persist_user_intent_once(*state, disconnected, sequence);
  if (!intent) {
    log_warn(kTarget, "revoke-watcher: failed to persist disconnected intent",
             {text_field("error", intent.error().message())});
  }
  std::function<Status()> clear_files = clear_stored_credentials;
  Status tokens = co_await clear_persisted_access_token(state, clear_files);
  if (!tokens) {
    log_error(kTarget, "revoke-watcher: failed to durably clear access token files",
              {text_field("error", tokens.error().message())});
    // Besides the log line, the error goes to the failure history, without delaying the remaining
    // clean-up.
    retain_token_cleanup_evidence(deps.seams, tokens.error().message());
  }
  Status metadata = co_await clear_session_metadata(*state);
  if (!metadata) {
    log_error(kTarget, "revoke-watcher: failed to durably clear session metadata",
              {text_field("error", metadata.error().message())});
  }
  if (state->llm_proxy) clear_device_assertion_cache(*state->llm_proxy);
  Status reset = co_await reset_identity_through(deps.seams, *state);
  if (!reset) log_warn(kTarget, "revoke-watcher: failed to reset identity: " + reset.error().message());

  // The state is copied under the lock and published after the guard is gone, so the emit does not
  // run with the lock held. If the lock cannot be taken, shown stays empty and the state event is
  // skipped, but the revoked event below is still sent.
  std::optional<VpnState> shown;
  {
    auto guard = state->vpn_state.lock();
    if (guard) {
      VpnState& vpn = **guard;
      vpn.status = VpnStatus::Disconnected;
      vpn.tunnel_ip.reset();
      vpn.connected_since.reset();
      vpn.device_id.reset();
      vpn.error = std::string(kRevokedText);
      shown = vpn;
    }
  }
  if (shown) (void)emit_vpn_state(app, *shown);
  OrderedJson payload = OrderedJson::object();
  payload["reason"] = std::string(kRevokedText);
  if (Status emitted = emit_json_event(app, events::kZitiRevoked, payload); !emitted) {
    log_warn(kTarget, "revoke-watcher: emit failed: " + emitted.error().message());
  }
}

// Drops the local identity but leaves the access token and the auth generation alone, unlike the
// revocation path. On success watcher.delay keeps the normal period set at the start of the cycle.
asio::awaitable<void> reenroll_path(shell::App& app, std::shared_ptr<AppState> state,
                                    RevokeWatcherState& watcher, std::uint64_t generation, std::string token,
                                    RevokeWatcherDeps deps) {
  auto tunnel_gate = state->tunnel_operation_lock;
  auto turn = co_await tunnel_gate->acquire();
  if (turn.outcome != Gate::Outcome::acquired) co_return;
  if (!may_act(app, *state, generation, token,
               "revoke-watcher: reenrollment became stale while waiting for the connection operation lock")) {
    co_return;
  }
  log_info(kTarget, "revoke-watcher: requires_reenroll=true, dropping local identity");
  Status reset = co_await reset_identity_through(deps.seams, *state);
  if (reset) {
    emit_reenroll_required(app, *state);
    co_return;
  }
  // Remembered for later cycles, which retry the reset without asking the server again. The
  // generation ties it to this session.
  watcher.pending_reset = true;
  watcher.pending_reset_generation = generation;
  // The cycle zeroed the count when the server answered, so this is failure 1 and the wait is two
  // back-off units, subject to the cap, plus jitter.
  back_off(watcher, deps);
  const auto fields = backoff_fields(watcher);
  log_event(LogLevel::warn, kTarget, "revoke-watcher: reset identity failed: " + reset.error().message(),
            fields);
}

// Retries a reset that failed earlier. If the lock is not acquired or the app is quitting, the
// pending flag stays set.
asio::awaitable<void> pending_reset_cycle(shell::App& app, std::shared_ptr<AppState> state,
                                          RevokeWatcherState& watcher, RevokeWatcherDeps deps) {
  auto tunnel_gate = state->tunnel_operation_lock;
  auto turn = co_await tunnel_gate->acquire();
  if (turn.outcome != Gate::Outcome::acquired) co_return;
  if (quitting(app)) co_return;
  // The session that needed the reset has ended, so the reset is dropped; carrying it out now
  // would remove an identity that may belong to a newer session.
  if (state->auth_generation.load(std::memory_order_acquire) != watcher.pending_reset_generation) {
    watcher.pending_reset = false;
    watcher.consecutive_failures = 0;
    co_return;
  }
  Status reset = co_await reset_identity_through(deps.seams, *state);
  if (reset) {
    watcher.pending_reset = false;
    watcher.consecutive_failures = 0;
    emit_reenroll_required(app, *state);
    co_return;
  }
  back_off(watcher, deps);
  const auto fields = backoff_fields(watcher);
  log_event(LogLevel::warn, kTarget,
            "revoke-watcher: pending identity reset failed: " + reset.error().message(), fields);
}

}  // namespace

// Doubles with each failure up to the fourth, then stays level: 1, 2, 3 and 4 failures give 2, 4,
// 8 and 16 units, and 10 failures still give 16. With a unit of 10 s and a cap of 60 s that is 20,
// 40, 60 and 60 s.
milliseconds revoke_backoff_base(std::uint32_t failures, const RevokeWatcherTimings& timings) {
  const std::uint32_t exponent = failures < 4 ? failures : 4;
  const milliseconds base = timings.backoff_unit * (std::int64_t{1} << exponent);
  return base < timings.backoff_cap ? base : timings.backoff_cap;
}

asio::awaitable<void> run_revoke_watcher_cycle(shell::App& app, std::shared_ptr<AppState> state,
                                               RevokeWatcherState& watcher, RevokeWatcherDeps deps) {
  deps = with_defaults(std::move(deps));
  // The default wait for every way out of the cycle; back_off replaces it after a counted failure.
  watcher.delay = deps.timings.period;
  if (quitting(app)) co_return;
  // Handled before the snapshot, so the retry does not depend on a connected VPN or an unexpired
  // token.
  if (watcher.pending_reset) {
    co_await pending_reset_cycle(app, state, watcher, deps);
    co_return;
  }

  // The snapshot, each lock only while copying.
  bool connected = false;
  {
    auto guard = state->vpn_state.lock();
    connected = guard && (*guard)->status == VpnStatus::Connected;
  }
  std::optional<std::string> token;
  {
    auto guard = state->access_token_cell->lock();
    if (guard && **guard) {
      const TokenRecord& record = ***guard;
      // A token of blanks counts as none, and the expiry must lie strictly ahead: a record
      // expiring at 1000 is already refused when the clock reads 1000.
      if (!trim_unicode_whitespace(record.token).empty() &&
          record.expires_at > static_cast<std::int64_t>(unix_time_now())) {
        token = record.token;
      }
    }
  }
  std::string base_url;
  if (state->settings) {
    auto guard = state->settings->lock();
    if (guard) base_url = (*guard)->provision_api_url;
  }
  const std::uint64_t generation = state->auth_generation.load(std::memory_order_acquire);
  // Nothing to ask about is not a failure, so the streak ends and the normal period applies. The
  // identity file is looked up last, after the cheaper checks have passed.
  if (!connected || !token || base_url.empty() || !deps.protected_identity_present()) {
    watcher.consecutive_failures = 0;
    co_return;
  }

  auto machine_id = co_await deps.read_machine_id();
  if (!machine_id) {
    back_off(watcher, deps);
    const auto fields = backoff_fields(watcher);
    log_event(LogLevel::warn, kTarget, "revoke-watcher: machine_id failed: " + machine_id.error().message(),
              fields);
    co_return;
  }
  auto status = co_await deps.fetch_status(base_url, *token, *machine_id);
  // Checked before the result is examined, so an error that belongs to an old session does not
  // count as a failure of the current one either.
  if (!session_still_current(*state, generation, *token)) {
    log_info(kTarget, "revoke-watcher: discarded response for a superseded authentication session");
    co_return;
  }
  if (!status) {
    back_off(watcher, deps);
    const auto fields = backoff_fields(watcher);
    log_event(LogLevel::debug, kTarget,
              "revoke-watcher: verify failed (transient): " + status.error().message(), fields);
    co_return;
  }
  // Any answer from the server ends the streak, even one that leads to a clean-up.
  watcher.consecutive_failures = 0;
  // Revocation takes precedence when both flags are set, since it clears the credentials as well
  // as the identity.
  if (status->revoked) {
    co_await revocation_path(app, state, generation, *token, *status, deps);
  } else if (status->requires_reenroll) {
    co_await reenroll_path(app, state, watcher, generation, *token, deps);
  }
}

asio::awaitable<void> run_revoke_watcher(shell::App& app, RevokeWatcherDeps deps) {
  RevokeWatcherState watcher;
  watcher.delay = deps.timings.first_delay;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Created after the previous cycle has ended, so the delay is a pause between cycles and two
    // cycles of this loop cannot overlap.
    asio::steady_timer timer(executor, watcher.delay);
    // as_tuple hands the timer's error code back as a value instead of throwing it, outside the
    // try block below.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Set before the state lookup; otherwise a missing AppState would repeat the first delay or
    // the last back-off.
    watcher.delay = deps.timings.period;
    auto state = app.try_state<AppState>();
    if (!state) continue;
    std::optional<std::string> failure;
    try {
      co_await run_revoke_watcher_cycle(app, state, watcher, deps);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // No failure ends the watcher.
    if (failure) log_error(kTarget, "revoke-watcher: cycle failed: " + *failure);
  }
}

}  // namespace corvane::client
