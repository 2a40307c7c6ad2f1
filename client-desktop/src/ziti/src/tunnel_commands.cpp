/*
 * Implements the VPN and Ziti tunnel commands and registers them by name. Connect and disconnect
 * each raise the attempt number, which cancels older work: that work compares its number after a
 * wait and gives up on a mismatch. The tunnel operation lock then lets one of them at a time work
 * on the tunnel, while the VPN state lock covers short updates and isn't held across a wait. State
 * queries compare the stored state with the helper's status and correct it, but only if no newer
 * attempt has begun meanwhile.
 */
#include "ziti/tunnel_commands.h"

#include <chrono>
#include <string>
#include <variant>

#include "app/persisted_state.h"
#include "base/rfc3339.h"
#include "enrolment/identity_files.h"
#include "enrolment/tunnel_program.h"
#include "files/logging.h"
#include "helper_client/client_state_helpers.h"
#include "helper_client/ensure_helper_running.h"
#include "helper_client/helper_components.h"
#include "helper_client/helper_pipe_client.h"
#include "helper_client/helper_replies.h"
#include "helper_client/helper_requests.h"
#include "helper_client/resolver_domain.h"
#include "helper_client/within.h"
#include "platform/file_system.h"
#include "provisioning/session_metadata.h"
#include "ziti/connect_helpers.h"
#include "ziti/identity_reset.h"
#include "ziti/tunnel_stop.h"
#include "ziti/warmup_hosts.h"

#include "flow_steps.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using flow_steps::components_job;
using flow_steps::helper_running;
using flow_steps::locate_job;
using flow_steps::migrate_legacy_identity;
constexpr std::string_view kTarget = "corvane_vpn_client::ziti";

std::string cancelled() {
  return std::string(kAttemptCancelledText);
}

std::uint64_t system_unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of a huge unsigned number.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Clearing the time as well makes the next failure a first one, because count_health_failure reads
// 0 as no earlier failure.
void reset_health_failures(AppState& state) {
  state.vpn_miss_streak.store(0, std::memory_order_release);
  state.vpn_miss_at.store(0, std::memory_order_release);
}

// One probe failure or readiness loss: the new count (the run restarts after 21 s of quiet).
std::uint32_t count_health_failure(AppState& state, std::uint64_t now) {
  const std::uint64_t previous = state.vpn_miss_at.exchange(now, std::memory_order_acq_rel);
  // Failures at 100, 110 and 135 count 1, 2 and 1, as the last gap is 25. A time earlier than the
  // previous one, after a clock change, also restarts the run.
  if (previous != 0 && (now < previous || now - previous >= 21)) state.vpn_miss_streak.store(0);
  std::uint32_t current = state.vpn_miss_streak.load();
  while (true) {
    // Stays at the maximum, so a long run of failures can't wrap to 0 and look healthy.
    const std::uint32_t next = current == std::numeric_limits<std::uint32_t>::max() ? current : current + 1;
    // A failed exchange loads the present value into `current`, so the next round counts on top of
    // what another thread stored.
    if (state.vpn_miss_streak.compare_exchange_weak(current, next)) return next;
  }
}

void clear_active_connection(AppState& state, std::uint64_t attempt) {
  // Compares before clearing, so a finished attempt can't erase the entry of a newer one.
  if (auto guard = state.active_connection.lock(); guard && **guard == attempt) (*guard)->reset();
}

OrderedJson sorted(const OrderedJson& value) {
  return OrderedJson(to_sorted_json(value));
}

std::string now_rfc3339() {
  return format_rfc3339(std::chrono::system_clock::now(), Rfc3339Fraction::kAuto, Rfc3339Zone::kPlusZero);
}

// What connect_vpn does with a call: wait for the attempt under way, give up, report success at
// once, or start an attempt of its own.
enum class ConnectDecision { join, cancelled, done, start };

// Waits for an attempt started by another caller by polling the shared state, and returns that
// attempt's outcome. Nothing is changed here, so giving up after the last poll leaves the attempt
// running.
asio::awaitable<Result<OrderedJson>> join_attempt(AppState& state, std::uint64_t attempt,
                                                  std::chrono::milliseconds poll) {
  for (int i = 0; i < kJoinPolls; ++i) {
    co_await sleep_for(poll);
    // Tested before the state, because a disconnect also shows Connecting while it works and would
    // otherwise look like the awaited attempt.
    if (state.connect_attempt_id.load() != attempt) co_return Error(cancelled());
    VpnState copy;
    {
      auto guard = state.vpn_state.lock();
      if (!guard) co_return Error("Lock poisoned: " + guard.error().message());
      // Copied so that the lock is free again before the next sleep.
      copy = **guard;
    }
    if (copy.status == VpnStatus::Connecting) continue;
    if (copy.status == VpnStatus::Connected) co_return OrderedJson(nullptr);
    // The error can be absent, for instance after an expired sign-in, which settle_failed_attempt
    // doesn't store; the general text is used then.
    co_return Error(copy.error.value_or("VPN connection attempt stopped"));
  }
  co_return Error("VPN connection attempt did not settle within " + std::to_string(kJoinSettleSeconds) +
                  " seconds");
}

// Failure handling of a started attempt; the operation permit is still held by the caller.
asio::awaitable<std::string> settle_failed_attempt(shell::App& app, AppState& state, std::uint64_t attempt,
                                                   bool preserve_intent, std::string error) {
  // A newer attempt or a disconnect owns the state and the tunnel now, so neither is touched and
  // the real error gives way to the cancellation text.
  if (state.connect_attempt_id.load() != attempt) {
    log_info(kTarget, "discarding result from cancelled connect attempt",
             {display_field("connection_generation", attempt)});
    co_return cancelled();
  }
  StrippedConnectError stripped = strip_connect_error_markers(error);
  std::string message = std::move(stripped.message);
  std::optional<std::string> intent_error;
  // The saved intent returns to disconnected, so that a failed connect isn't taken as wanted
  // later. A warm retry keeps it because the tunnel stays up, and a caller can keep it through
  // `preserve_intent`.
  if (!preserve_intent && !stripped.warm_retry) {
    Status restored = co_await persist_user_intent_once(state, "disconnected", attempt);
    if (!restored) intent_error = restored.error().message();
  }
  if (stripped.warm_retry) {
    log_info(kTarget, "retaining live Ziti process for warm retry after readiness timeout",
             {display_field("connection_generation", attempt)});
  } else if (stripped.rollback) {
    Status paused = co_await pause_tunnel_with_recovery(state);
    // A failed rollback is added to the original error instead of replacing it, so the cause of
    // the failure stays first.
    if (!paused) message += "; additionally, failed to confirm tunnel rollback: " + paused.error().message();
  } else {
    log_info(kTarget, "connect failed before any tunnel mutation; skipping unnecessary rollback",
             {display_field("connection_generation", attempt)});
  }
  if (intent_error) message += "; reconnect intent cleanup failed: " + *intent_error;
  {
    auto guard = state.vpn_state.lock();
    if (!guard) co_return "Lock poisoned: " + guard.error().message();
    VpnState& vpn = **guard;
    vpn.status = VpnStatus::Disconnected;
    vpn.connected_since.reset();
    vpn.tunnel_ip.reset();
    // An expired sign-in isn't kept as a VPN error in the state; the caller still gets it as the
    // returned message. The comparison is exact, so text added above makes it an ordinary error.
    if (message == "AUTH_EXPIRED") {
      vpn.error.reset();
    } else {
      vpn.error = message;
    }
  }
  // Called after the block above has released the state lock.
  publish_vpn_state(app, state);
  co_return message;
}

// Sorts identity errors by who produced them. An error raised by the timed read itself, known by
// its label followed by " read ", comes back as an error to pass on unchanged. For others the
// result is a success holding the text, which the caller puts behind its own prefix.
Result<std::string> direct_identity_error(const Error& error) {
  const std::string& text = error.message();
  if (text.starts_with(std::string(timed_reads::kLocalZitiIdentity.label) + " read ")) return Error(text);
  return std::string(text);
}

void remove_runtime_copy(const std::filesystem::path& path) {
  (void)platform::remove_file(path);
}

// The start reply judged: a reply that reports a failure is an error.
Result<OrderedJson> judge_start_reply(const std::string& line) {
  auto parsed = parse_helper_json_reply("ziti_start", line);
  if (!parsed) return parsed.error();
  if (parsed->is_object()) {
    auto last = parsed->find("last_error");
    if (last != parsed->end() && last->is_string()) {
      std::string text = sanitize_helper_text(last->get<std::string>(), kHelperErrorTextLimit);
      // A non-empty error text fails the start even if the reply also says the tunnel is running.
      if (!text.empty()) return Error(text);
    }
    auto running = parsed->find("running");
    // Only an explicit false is a failure; a reply without a boolean here is accepted.
    if (running != parsed->end() && running->is_boolean() && !running->get<bool>())
      return Error("Ziti tunnel failed to start");
  }
  return sorted(*parsed);
}

// The direct start's body while the operation permit is held.
asio::awaitable<Result<OrderedJson>> direct_start(AppState& state, std::uint64_t recorded,
                                                  std::optional<std::filesystem::path> resource_dir,
                                                  ConnectFlowSeams seams) {
  // The sidecar is looked up first, so a missing program ends the start before any identity is
  // read or moved.
  auto locate =
      flow_steps::on_blocking_pool<std::filesystem::path>(locate_job(resource_dir), "Ziti sidecar lookup");
  auto sidecar = co_await std::move(locate);
  if (!sidecar) co_return sidecar.error();
  auto local = co_await read_local_ziti_identity_timed();
  if (!local) {
    auto own = direct_identity_error(local.error());
    if (!own) co_return own.error();
    co_return Error("Local Ziti identity is invalid: " + *own);
  }
  if (std::holds_alternative<IdentityAbsent>(*local))
    co_return Error("No Ziti identity enrolled yet -call ziti_enroll first");
  if (auto* legacy = std::get_if<IdentityLegacyPlaintext>(&*local)) {
    std::string bytes = legacy->protected_bytes;
    // Must come before the load below, which reads the protected form of the identity.
    Status migrated = co_await migrate_legacy_identity(state, recorded, std::move(bytes));
    if (!migrated) co_return migrated.error();
  }
  std::function<Result<std::filesystem::path>()> load = [] { return load_protected_identity(); };
  // Tied to the recorded attempt number, so a connect or disconnect that raises it can cancel the
  // load, which also has a time limit.
  auto runtime = co_await run_identity_store_operation_cancellable<std::filesystem::path>(
      kIdentityPreparationLimit, std::string(kIdentityPreparationLabel), state.connect_attempt_id, recorded,
      state, std::move(load));
  if (!runtime) co_return runtime.error();
  // From here on the runtime copy belongs to this function, and each failure path has to delete it
  // by hand. After a successful start it stays, because the tunnel is given this path.
  const std::filesystem::path runtime_path = *runtime;
  auto components = flow_steps::on_blocking_pool<std::string>(
      components_job(*sidecar, seams.helper_components_current), "Helper components check");
  auto zet_bin = co_await std::move(components);
  if (!zet_bin) {
    remove_runtime_copy(runtime_path);
    co_return zet_bin.error();
  }
  Status helper = co_await helper_running(state, seams);
  if (!helper) {
    remove_runtime_copy(runtime_path);
    co_return helper.error();
  }
  TunnelStartInputs inputs;
  // The path returned by the component check is used, not the sidecar path that went into it.
  inputs.zet_bin = *zet_bin;
  inputs.identity_path = runtime_path.string();
  inputs.dns_ip_range = std::string(kDnsIpRange);
  inputs.dns_resolver_domains = resolve_ziti_resolver_domain(state);
  inputs.warmup_hosts = co_await discover_warmup_hosts(state, kWarmupDiscoveryLimit);
  inputs.controller_hosts = std::vector<helper::ControllerHostOverride>{};
  auto reply = co_await start_tunnel_via_helper(std::move(inputs));
  if (!reply) {
    // After an unconfirmed acknowledgement the tunnel may be running on the copy: it stays.
    if (!reply.error().message().starts_with(kWarmConnectRetryMarker)) remove_runtime_copy(runtime_path);
    co_return reply.error();
  }
  auto judged = judge_start_reply(*reply);
  // Here the helper did answer and reported a failure, so the copy can go, unlike after an
  // unconfirmed reply.
  if (!judged) remove_runtime_copy(runtime_path);
  co_return judged;
}

// The network-change hints queue here, one at a time.
std::shared_ptr<Gate> network_hint_gate() {
  // Created once on first use and shared by all callers in the process.
  static const std::shared_ptr<Gate> gate = Gate::create();
  return gate;
}

}  // namespace

// Brings the tunnel up, or joins an attempt already under way. The helper is probed first without
// a lock; then one block under the state lock decides what to do and, for a new attempt, takes the
// next attempt number. A new attempt waits for the tunnel lock, saves the intent, runs the connect
// flow and settles the result. A null result means connected.
asio::awaitable<Result<OrderedJson>> connect_vpn(shell::App& app, AppState& state,
                                                 bool preserve_intent_on_failure,
                                                 std::uint64_t expected_auth_generation,
                                                 TunnelCommandOptions options) {
  if (state.auth_generation.load() != expected_auth_generation) co_return Error("AUTH_EXPIRED");
  // Taken before the helper probe, so the decision below can tell whether another attempt began
  // during that wait.
  const std::uint64_t recorded = state.connect_attempt_id.load();
  bool was_connected = false;
  if (auto guard = state.vpn_state.lock()) was_connected = (*guard)->status == VpnStatus::Connected;
  bool helper_ready = false;
  const std::uint64_t connected_generation = state.connected_attempt_id.load();
  // Despite its name, the stored value is compared with the sign-in generation. A connection made
  // under another sign-in, or one with no recorded owner, doesn't count as this caller's.
  const bool connected_here =
      connected_generation != kNoConnectedAttempt && connected_generation == expected_auth_generation;
  if (was_connected && connected_here) {
    auto reply = co_await helper_ipc_request("ziti_status");
    helper_ready = reply.ok() && helper_status_fully_ready(*reply);
  }

  ConnectDecision decision = ConnectDecision::start;
  std::uint64_t current = 0;
  std::uint64_t attempt = 0;
  {
    // Nothing is awaited while this lock is held, so the decision and the new attempt number form
    // one step. The active connection lock is taken inside it; code that needs both has to keep
    // this order to avoid a deadlock.
    auto guard = state.vpn_state.lock();
    if (!guard) co_return Error("Lock poisoned: " + guard.error().message());
    current = state.connect_attempt_id.load();
    std::optional<std::uint64_t> active;
    {
      auto held = state.active_connection.lock();
      if (!held) co_return Error("Active connection lock poisoned: " + held.error().message());
      active = **held;
    }
    // Repeated because the sign-in may have changed during the helper probe.
    if (state.auth_generation.load() != expected_auth_generation) co_return Error("AUTH_EXPIRED");
    VpnState& vpn = **guard;
    if (vpn.status == VpnStatus::Connecting) {
      // Connecting alone doesn't prove a connect is running. A disconnect sets it too and raises
      // the number, say from 7 to 8, while the active entry is still 7 or empty; joining would
      // then wait for the wrong thing.
      decision = active == current ? ConnectDecision::join : ConnectDecision::cancelled;
    } else if (current != recorded) {
      // A newer attempt ran while this one looked at the helper. If it was a connect that brought
      // the tunnel up for this sign-in, the caller has what it asked for; a disconnect cancels.
      const bool connected_by_newer =
          vpn.status == VpnStatus::Connected && state.connected_attempt_id.load() == expected_auth_generation;
      decision = connected_by_newer ? ConnectDecision::done : ConnectDecision::cancelled;
    } else if (vpn.status == VpnStatus::Connected && helper_ready && connected_here) {
      decision = ConnectDecision::done;
    } else {
      if (vpn.status == VpnStatus::Connected) {
        log_warn(kTarget, "desktop state was Connected but helper data plane was not ready; repairing");
      }
      vpn.status = VpnStatus::Connecting;
      vpn.error.reset();
      // With a counter at 4 this attempt becomes 5, and work that recorded 4 sees the mismatch and
      // stops.
      attempt = state.connect_attempt_id.fetch_add(1) + 1;
      auto held = state.active_connection.lock();
      if (!held) co_return Error("Active connection lock poisoned: " + held.error().message());
      **held = attempt;
    }
  }
  if (decision == ConnectDecision::cancelled) co_return Error(cancelled());
  if (decision == ConnectDecision::done) co_return OrderedJson(nullptr);
  if (decision == ConnectDecision::join) co_return co_await join_attempt(state, current, options.join_poll);

  // From here until the flow succeeds no sign-in owns a ready connection, so another connect can't
  // return early on the old one.
  state.connected_attempt_id.store(kNoConnectedAttempt);
  publish_vpn_state(app, state);
  auto lock = state.tunnel_operation_lock;
  auto permit = co_await lock->acquire();
  // The wait for the lock may outlast this attempt. If a disconnect or a newer attempt came in
  // between, nothing has been started yet and there is nothing to roll back.
  if (permit.outcome != Gate::Outcome::acquired || state.connect_attempt_id.load() != attempt) {
    permit.permit.release();
    clear_active_connection(state, attempt);
    co_return Error(cancelled());
  }
  // The wish to be connected is saved before the flow runs; settle_failed_attempt withdraws it
  // again where the failure calls for that.
  co_await persist_user_intent(state, "connected", attempt);
  Status flow = co_await run_connect_flow(app, state, attempt, expected_auth_generation, options.flow);
  if (flow) {
    // Failures counted against an earlier connection must not bring the new one closer to being
    // demoted.
    reset_health_failures(state);
    permit.permit.release();
    clear_active_connection(state, attempt);
    co_return OrderedJson(nullptr);
  }
  // Runs before the permit is released, so a rollback can't pause a tunnel that the next operation
  // has just started.
  std::string message =
      co_await settle_failed_attempt(app, state, attempt, preserve_intent_on_failure, flow.error().message());
  permit.permit.release();
  clear_active_connection(state, attempt);
  co_return Error(std::move(message));
}

// Takes the tunnel down and clears the saved intent. Raising the attempt number makes a running
// connect give up at its next check, after which the tunnel lock becomes free for the stop. The
// state turns Disconnected only when the stop is confirmed; otherwise an error is kept with it.
asio::awaitable<Result<OrderedJson>> disconnect_vpn(shell::App& app, AppState& state,
                                                    std::uint64_t expected_auth_generation) {
  if (state.auth_generation.load() != expected_auth_generation) co_return Error("AUTH_EXPIRED");
  std::uint64_t attempt = 0;
  VpnStatus previous = VpnStatus::Disconnected;
  {
    auto guard = state.vpn_state.lock();
    if (!guard) co_return Error("Lock poisoned: " + guard.error().message());
    // The active connection entry isn't updated, so a connect arriving during the stop finds a
    // mismatch and is cancelled instead of joining.
    attempt = state.connect_attempt_id.fetch_add(1) + 1;
    previous = (*guard)->status;
    (*guard)->status = VpnStatus::Connecting;
  }
  publish_vpn_state(app, state);
  // Saved before the wait for the lock, so the intent no longer says connected while an old
  // attempt winds down. A failure is held back, because the tunnel has to be stopped in any case.
  Status intent = co_await persist_user_intent_once(state, "disconnected", attempt);
  auto lock = state.tunnel_operation_lock;
  auto permit = co_await lock->acquire();
  if (permit.outcome != Gate::Outcome::acquired) co_return Error(cancelled());
  // The wait can span a change of sign-in, and this call must not stop a tunnel that belongs to
  // the next one.
  if (state.auth_generation.load() != expected_auth_generation) co_return Error("AUTH_EXPIRED");
  Status stopped = co_await stop_tunnel_with_recovery(state);
  if (stopped) {
    {
      auto guard = state.vpn_state.lock();
      if (!guard) co_return Error("Lock poisoned: " + guard.error().message());
      VpnState& vpn = **guard;
      vpn.status = VpnStatus::Disconnected;
      vpn.tunnel_ip.reset();
      vpn.connected_since.reset();
      // The device ID is dropped as well, which a failed connect doesn't do.
      vpn.device_id.reset();
      vpn.error.reset();
    }
    reset_health_failures(state);
    publish_vpn_state(app, state);
    // The stop worked and the state says so, but the caller still gets an error, since the old
    // saved intent could bring the connection back after a restart.
    if (!intent) {
      co_return Error("VPN is disconnected, but the disconnected state could not be persisted for restart: " +
                      intent.error().message());
    }
    co_return OrderedJson(nullptr);
  }
  std::string message = stopped.error().message();
  if (!intent) message += "; reconnect intent cleanup failed: " + intent.error().message();
  log_error(kTarget, "Ziti disconnect could not be confirmed", {text_field("error", message)});
  {
    auto guard = state.vpn_state.lock();
    if (!guard) co_return Error("Lock poisoned: " + guard.error().message());
    // The status before the disconnect comes back (a disconnect of nothing must not read
    // Connected); Connecting means an attempt was under way, whose tunnel may now be up.
    (*guard)->status = previous == VpnStatus::Connecting ? VpnStatus::Connected : previous;
    (*guard)->error = message;
  }
  publish_vpn_state(app, state);
  co_return Error(std::move(message));
}

// Returns the VPN state after checking it against the helper. A Connected state that fails three
// checks in one run is demoted, and a Disconnected state is raised to Connected when the helper is
// fully ready and the user still wants it. If the state isn't Connected and no connection is
// wanted, the helper isn't asked at all.
asio::awaitable<Result<OrderedJson>> get_vpn_state(AppState& state, TunnelCommandOptions options) {
  // The caller can supply the clock, which makes the failure timing controllable.
  auto now_seconds = options.unix_now ? options.unix_now : std::function<std::uint64_t()>(system_unix_now);
  // Corrections below compare this number again, so a result from before a new connect or
  // disconnect isn't applied to it.
  const std::uint64_t generation = state.connect_attempt_id.load();
  VpnStatus status = VpnStatus::Disconnected;
  {
    auto guard = state.vpn_state.lock();
    if (!guard) co_return Error("Lock poisoned: " + guard.error().message());
    status = (*guard)->status;
  }
  std::string intent;
  auto read = co_await read_user_intent_timed();
  if (!read) {
    log_warn(kTarget, "user intent unavailable during state reconciliation",
             {text_field("error", read.error().message())});
    // Differs from "connected", so an unreadable intent can't raise the state, while an existing
    // connection is still probed.
    intent = "unknown";
  } else {
    intent = read->value_or("");
  }
  const bool connected = status == VpnStatus::Connected;
  if (connected || intent == "connected") {
    auto reply = co_await helper_ipc_request("ziti_status");
    // Placeholder that one of the three branches below replaces.
    Result<HelperStatusView> probe = Error("");
    if (!reply) {
      probe = reply.error();
    } else if (auto parsed = parse_running_helper_status(*reply)) {
      probe = std::move(*parsed);
    } else {
      probe = Error("Invalid ziti_status response: " + parsed.error().message());
    }
    // Decides whether a failure goes into the run. While a live connect attempt is under way its
    // tunnel is expected to be unready, so that doesn't count; a Connecting state without a
    // matching attempt does.
    auto counts = [&] {
      return connected || (status == VpnStatus::Connecting &&
                           !connect_attempt_matches(state.active_connection, generation));
    };
    auto demote = [&](const std::string& error) -> Status {
      auto guard = state.vpn_state.lock();
      if (!guard) return Error("Lock poisoned: " + guard.error().message());
      // A newer attempt owns the state now, so the demotion is dropped and this still counts as
      // success.
      if (state.connect_attempt_id.load() != generation) return Status{};
      state.connected_attempt_id.store(kNoConnectedAttempt);
      VpnState& vpn = **guard;
      vpn.status = VpnStatus::Disconnected;
      vpn.connected_since.reset();
      vpn.tunnel_ip.reset();
      vpn.error = error;
      return Status{};
    };
    if (!probe) {
      if (counts()) {
        const std::uint32_t failures = count_health_failure(state, now_seconds());
        // The first two failures in a run are tolerated. At 100, 110 and 120 the count reaches 3
        // and the state is demoted; with a gap of 21 s or more it would have started again at 1.
        if (failures < 3) {
          log_warn(kTarget, "transient helper probe failure; retaining connected state",
                   {display_field("failures", failures), text_field("error", probe.error().message())});
        } else if (Status demoted = demote(std::string(kDemotedErrorPrefix) + probe.error().message());
                   !demoted) {
          co_return demoted.error();
        }
      }
    } else if (helper_status_fully_ready(*reply)) {
      reset_health_failures(state);
      if (!connected && intent == "connected") {
        // The intent is read again because the user may have disconnected while the helper was
        // answering.
        auto again = co_await read_user_intent_timed();
        const bool still_wanted = again.ok() && again->value_or("") == "connected";
        auto guard = state.vpn_state.lock();
        if (!guard) co_return Error("Lock poisoned: " + guard.error().message());
        const std::uint64_t now_id = state.connect_attempt_id.load();
        // A connect attempt under way owns the state and commits it itself; reading Connected in
        // its middle would make the next connect start an attempt that cancels it, not join it.
        const bool attempt_running = (*guard)->status == VpnStatus::Connecting &&
                                     connect_attempt_matches(state.active_connection, now_id);
        if (still_wanted && now_id == generation && !attempt_running) {
          log_info(kTarget, "reconciled VpnState to Connected from helper readiness");
          // This connection wasn't made by a connect under a known sign-in, so no owner is
          // recorded. A later connect_vpn then runs the full flow instead of returning at once.
          state.connected_attempt_id.store(kNoConnectedAttempt);
          VpnState& vpn = **guard;
          vpn.status = VpnStatus::Connected;
          vpn.connected_since = now_rfc3339();
          vpn.tunnel_ip = std::string(kTunnelIp);
          vpn.error.reset();
        } else {
          log_debug(kTarget, "discarding stale ready-state reconciliation",
                    {display_field("reconciliation_generation", generation),
                     display_field("current_generation", now_id)});
        }
      }
    } else if (probe->lifecycle_busy && connected) {
      // A helper busy with its own recovery isn't a failure, so the run starts again from zero.
      reset_health_failures(state);
      log_info(kTarget, "helper lifecycle recovery in progress; retaining connected state");
    } else if (counts()) {
      // Uses the same counter as the failed probes above, so one failed probe and two unready
      // replies also add up to 3.
      const std::uint32_t failures = count_health_failure(state, now_seconds());
      if (failures < 3) {
        log_warn(kTarget, "transient tunnel readiness loss; retaining connected state",
                 {display_field("failures", failures)});
      } else if (Status demoted = demote(helper_status_message(*probe)); !demoted) {
        co_return demoted.error();
      }
    }
  }
  // Read afresh, so the caller sees changes made by other work during the waits, not just the
  // corrections above.
  auto guard = state.vpn_state.lock();
  if (!guard) co_return Error("Lock poisoned: " + guard.error().message());
  co_return vpn_state_to_json(**guard);
}

// Tells the helper that the network changed. Hints wait in a queue of their own and not on the
// tunnel lock, so they don't wait for a long connect to finish.
asio::awaitable<Result<OrderedJson>> notify_ziti_network_change(AppState& state) {
  const std::uint64_t auth_generation = state.auth_generation.load();
  const std::uint64_t attempt = state.connect_attempt_id.load();
  auto gate = network_hint_gate();
  auto permit = co_await gate->acquire();
  if (permit.outcome != Gate::Outcome::acquired) co_return Error("network-change hint queue is unavailable");
  // A hint that waited through a new sign-in or attempt describes an outdated situation. It is
  // dropped with a null result, the same as success for the caller.
  if (state.auth_generation.load() != auth_generation || state.connect_attempt_id.load() != attempt) {
    log_debug(kTarget, "discarding stale queued network-change hint",
              {display_field("observed_auth_generation", auth_generation),
               display_field("observed_connection_generation", attempt)});
    co_return OrderedJson(nullptr);
  }
  auto reply = co_await helper_ipc_request("ziti_network_changed");
  if (!reply) co_return reply.error();
  auto parsed = parse_helper_json_reply("ziti_network_changed", *reply);
  if (!parsed) co_return parsed.error();
  if (parsed->is_object()) {
    auto ok = parsed->find("ok");
    // The acknowledgement must be a boolean true; other values and a missing key end in the error
    // below.
    if (ok != parsed->end() && ok->is_boolean() && ok->get<bool>()) co_return OrderedJson(nullptr);
  }
  co_return Error("ziti_network_changed response omitted true 'ok' acknowledgement");
}

asio::awaitable<Result<OrderedJson>> get_vpn_stats() {
  auto reply = co_await helper_ipc_request("stats");
  if (!reply) co_return reply.error();
  co_return parse_helper_json_reply("stats", *reply);
}

// Starts the tunnel directly, outside the connect flow. It records the attempt number without
// raising it, so it doesn't cancel others but is itself cancelled by a connect or disconnect that
// comes in while it waits. The permit stays in this frame until direct_start has finished.
asio::awaitable<Result<OrderedJson>> ziti_tunnel_start(AppState& state,
                                                       std::optional<std::filesystem::path> resource_dir,
                                                       ConnectFlowSeams seams) {
  const std::uint64_t recorded = state.connect_attempt_id.load();
  auto lock = state.tunnel_operation_lock;
  auto permit = co_await lock->acquire();
  if (permit.outcome != Gate::Outcome::acquired || state.connect_attempt_id.load() != recorded)
    co_return Error(cancelled());
  co_return co_await direct_start(state, recorded, std::move(resource_dir), std::move(seams));
}

asio::awaitable<Result<OrderedJson>> ziti_tunnel_stop() {
  auto reply = co_await helper_ipc_request(std::string(kStopCommand));
  if (!reply) co_return reply.error();
  // The acknowledgement is checked first, so a refused stop is reported as such and its reply
  // isn't returned as a result.
  if (Status ack = check_helper_command_ack(*reply, kStopCommand); !ack) co_return ack.error();
  auto parsed = parse_helper_json_reply(kStopCommand, *reply);
  if (!parsed) co_return parsed.error();
  co_return sorted(*parsed);
}

asio::awaitable<Result<OrderedJson>> ziti_tunnel_status() {
  auto reply = co_await helper_ipc_request("ziti_status");
  auto status = query_helper_ziti_status(reply);
  if (!status) co_return status.error();
  auto local = co_await read_local_ziti_identity_timed();
  if (!local) {
    auto own = direct_identity_error(local.error());
    if (!own) co_return own.error();
    co_return Error("Local Ziti identity inspection failed: " + *own);
  }
  OrderedJson value = std::move(*status);
  // A null status becomes an empty object so that the identity flag below has a place to go.
  if (value.is_null()) value = OrderedJson::object();
  if (!value.is_object()) co_return Error("Invalid ziti_status JSON: expected an object");
  // A legacy plaintext identity counts as present too; just the absent case gives false.
  value["identity_present"] = !std::holds_alternative<IdentityAbsent>(*local);
  co_return sorted(value);
}

asio::awaitable<Result<OrderedJson>> ziti_tunnel_stats() {
  auto reply = co_await helper_ipc_request("ziti_stats");
  auto stats = query_helper_ziti_stats(reply);
  if (!stats) co_return stats.error();
  co_return sorted(*stats);
}

// Removes the identity without enrolling a new one; the next connect finds none and enrols then.
// The tunnel lock keeps the reset from running in the middle of a connect or disconnect.
asio::awaitable<Result<OrderedJson>> ziti_force_reenroll(AppState& state,
                                                         std::uint64_t expected_auth_generation) {
  auto lock = state.tunnel_operation_lock;
  auto permit = co_await lock->acquire();
  if (permit.outcome != Gate::Outcome::acquired) co_return Error("VPN operation lock is unavailable");
  // Checked after the wait, so a request from an earlier sign-in can't remove the identity used by
  // the present one.
  if (state.auth_generation.load() != expected_auth_generation) co_return Error("AUTH_EXPIRED");
  Status reset = co_await run_identity_store_operation(state);
  if (!reset) co_return reset.error();
  co_return OrderedJson(nullptr);
}

Status register_tunnel_commands(CommandRegistry& registry, TunnelCommandOptions options) {
  using Body = TaskCommandBody;
  // The options are captured by value and copied again into the coroutine, so a running command
  // doesn't depend on this function's arguments. Without the optional flag a failed connect clears
  // the saved intent.
  const Body connect = [options](CommandContext context, CommandArgs args) {
    return connect_vpn(*context.app, *context.state,
                       args.optional_boolean("preserveIntentOnFailure").value_or(false),
                       args.unsigned64("expectedAuthGeneration"), options);
  };
  CORVANE_TRY_STATUS(registry.add_task("connect_vpn", connect));
  CORVANE_TRY_STATUS(registry.add_task("disconnect_vpn", [](CommandContext context, CommandArgs args) {
    return disconnect_vpn(*context.app, *context.state, args.unsigned64("expectedAuthGeneration"));
  }));
  CORVANE_TRY_STATUS(registry.add_task("get_vpn_state", [options](CommandContext context, CommandArgs) {
    return get_vpn_state(*context.state, options);
  }));
  CORVANE_TRY_STATUS(registry.add_task("notify_ziti_network_change", [](CommandContext context, CommandArgs) {
    return notify_ziti_network_change(*context.state);
  }));
  CORVANE_TRY_STATUS(
      registry.add_task("get_vpn_stats", [](CommandContext, CommandArgs) { return get_vpn_stats(); }));
  CORVANE_TRY_STATUS(registry.add_task("ziti_tunnel_start", [options](CommandContext context, CommandArgs) {
    // The resource directory and seams come from the registration options, not from the command's
    // arguments.
    return ziti_tunnel_start(*context.state, options.flow.resource_dir, options.flow.seams);
  }));
  CORVANE_TRY_STATUS(
      registry.add_task("ziti_tunnel_stop", [](CommandContext, CommandArgs) { return ziti_tunnel_stop(); }));
  CORVANE_TRY_STATUS(registry.add_task("ziti_tunnel_status",
                                       [](CommandContext, CommandArgs) { return ziti_tunnel_status(); }));
  CORVANE_TRY_STATUS(registry.add_task("ziti_tunnel_stats",
                                       [](CommandContext, CommandArgs) { return ziti_tunnel_stats(); }));
  return registry.add_task("ziti_force_reenroll", [](CommandContext context, CommandArgs args) {
    return ziti_force_reenroll(*context.state, args.unsigned64("expectedAuthGeneration"));
  });
}

// Not a coroutine itself: it hands back the full version's awaitable with default options. `app`
// and `state` are passed by reference and must outlive it.
asio::awaitable<Result<OrderedJson>> connect_vpn(shell::App& app, AppState& state,
                                                 bool preserve_intent_on_failure,
                                                 std::uint64_t expected_auth_generation) {
  return connect_vpn(app, state, preserve_intent_on_failure, expected_auth_generation,
                     TunnelCommandOptions{});
}

asio::awaitable<Result<OrderedJson>> get_vpn_state(AppState& state) {
  return get_vpn_state(state, TunnelCommandOptions{});
}

asio::awaitable<Result<OrderedJson>> ziti_tunnel_start(AppState& state,
                                                       std::optional<std::filesystem::path> resource_dir) {
  return ziti_tunnel_start(state, std::move(resource_dir), ConnectFlowSeams{});
}

}  // namespace corvane::client
