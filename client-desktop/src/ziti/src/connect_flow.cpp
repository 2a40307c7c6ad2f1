/*
 * Takes one connect attempt through identity, tunnel program, helper and start, then waits until
 * the tunnel can really carry traffic. Awaited steps are raced against changes of
 * connect_attempt_id, the shared counter that tells an attempt it has been superseded, and longer
 * phases also get a time budget. After the helper acknowledges the start, follow_readiness polls
 * its status and records progress, and commit_connected writes the Connected state under the
 * vpn_state lock. Sending the start request is the dividing line for errors: failures of the
 * preparation steps before it carry the no-rollback marker, while later ones may carry the
 * warm-retry marker.
 */
#include "ziti/connect_flow.h"

#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/blocking.h"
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
#include "provisioning/session_metadata.h"
#include "ziti/connect_helpers.h"
#include "ziti/identity_preparation.h"
#include "ziti/warmup_hosts.h"

#include "flow_steps.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using flow_steps::components_job;
using flow_steps::helper_running;
using flow_steps::locate_job;
using flow_steps::on_blocking_pool;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr std::string_view kTarget = "ziti_connect";

std::int64_t ms_since(Clock::time_point from) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - from).count();
}

// The text must stay equal to kAttemptCancelledText, because follow_readiness and run_connect_flow
// recognise a cancellation by comparing messages.
std::string cancelled() {
  return std::string(kAttemptCancelledText);
}

// Returns once the attempt is no longer current.
asio::awaitable<void> watchdog(AppState& state, std::uint64_t attempt, milliseconds tick) {
  while (true) {
    // Sleeps before the first look, so a superseded attempt is noticed up to one tick late (100 ms
    // by default). Callers therefore check the attempt again after a step that finished inside
    // that gap.
    co_await sleep_for(tick);
    if (state.connect_attempt_id.load(std::memory_order_acquire) != attempt) co_return;
  }
}

// Runs `step` while the attempt stays current; "VPN connection attempt cancelled" otherwise.
template <typename R>
asio::awaitable<R> watched(AppState& state, std::uint64_t attempt, milliseconds tick,
                           asio::awaitable<R> step) {
  using namespace asio::experimental::awaitable_operators;
  // The || operator finishes with whichever side completes first and cancels the other. The
  // watchdog completes only when the attempt id has changed, so it never ends a current attempt's
  // step.
  auto outcome = co_await (std::move(step) || watchdog(state, attempt, tick));
  // Index 0 is the step itself. A step that returns an error has also completed, so its own error
  // is passed on rather than turned into a cancellation.
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return R(Error(cancelled()));
}

// The same, bounded by a phase budget.
template <typename R>
asio::awaitable<R> budgeted(AppState& state, std::uint64_t attempt, milliseconds tick, std::string_view phase,
                            milliseconds budget, asio::awaitable<R> step) {
  // The watch sits inside the time limit, giving three outcomes: the step's own result, the
  // cancelled text, or the timeout text. With the default helper budget the last ends in "timed
  // out after 270000ms".
  auto guarded = watched(state, attempt, tick, std::move(step));
  auto outcome = co_await within(budget, std::move(guarded));
  if (outcome) co_return std::move(*outcome);
  co_return R(Error(std::string(phase) + " timed out after " + std::to_string(budget.count()) + "ms"));
}

std::function<Result<std::filesystem::path>()> runtime_identity_job() {
  return [] { return load_protected_identity(); };
}

// Wraps a non-failing step so that it can be watched.
template <typename T>
asio::awaitable<Result<T>> never_fails(asio::awaitable<T> step) {
  // watched needs a result type that can hold an Error, since that is how it reports a
  // cancellation. Wrapped this way, the only error that can come out is the cancellation.
  co_return Result<T>(co_await std::move(step));
}

// Holds references only, so the state and the timings must outlive the readiness loop.
// connect_start is used for the logged totals, not for the budgets.
struct Readiness {
  AppState& state;
  std::uint64_t attempt;
  const ConnectFlowTimings& timings;
  Clock::time_point connect_start;
};

// Used when the deadline passes without a fresh status to describe, so it names the next step of
// the last stage reached. If that stage was entered 75 s ago and the start was acknowledged 80 s
// ago, it reports 75s stalled and 80s in total.
std::string stall_a_text(const ConnectProgress& progress, Clock::time_point now) {
  return std::string(kWarmConnectRetryMarker) + "Ziti 隧道就绪观测停滞：" +
         std::string(stage_next_text(progress.stage)) + "，已停滞 " +
         std::to_string(whole_seconds_between(progress.stage_entered_at, now)) + "s（总计 " +
         std::to_string(whole_seconds_between(progress.started_at, now)) + "s）";
}

// Demands more than a running process: networking, a resolver, flushed DNS and at least one
// data-plane success must all hold in the same status reply.
bool fully_ready(const HelperStatusView& s) {
  return s.running && !s.lifecycle_busy && s.network_enabled && s.resolver_count > 0 && s.fully_ready &&
         s.dns_ready_flushed && s.data_plane_healthy == true && s.data_plane_successes > 0;
}

// Follows readiness until the tunnel is fully ready (success) or the attempt fails.
asio::awaitable<Status> follow_readiness(shell::App& app, Readiness r, ConnectProgress& progress,
                                         std::string identity_path) {
  const auto& t = r.timings;
  while (true) {
    // Worked out again each round, because a new stage moves stage_entered_at. With the defaults,
    // a stage entered 420 s after the acknowledgement would stall at 495 s, but the overall budget
    // cuts it off at 487 s.
    const Clock::time_point deadline =
        std::min(progress.stage_entered_at + t.stall_budget, progress.started_at + t.overall_budget);
    co_await sleep_for(t.readiness_poll);
    // Checked before the deadline so that a superseded attempt reports a cancellation and not a
    // stall.
    if (r.state.connect_attempt_id.load() != r.attempt) co_return Error(cancelled());
    if (Clock::now() >= deadline) co_return Error(stall_a_text(progress, Clock::now()));
    auto request = helper_ipc_request("ziti_status");
    auto guarded = watched(r.state, r.attempt, t.watchdog_tick, std::move(request));
    // The probe gets only the time left, so a status request that hangs cannot carry the attempt
    // past its deadline.
    auto probe = co_await within(time_left_until(deadline), std::move(guarded));
    if (!probe) co_return Error(stall_a_text(progress, Clock::now()));
    // The text alone is not enough: the id must have moved as well. Otherwise the error counts as
    // an ordinary probe failure below.
    if (!*probe && probe->error().message() == kAttemptCancelledText &&
        r.state.connect_attempt_id.load() != r.attempt) {
      co_return Error(cancelled());
    }
    // Placeholder that both branches replace. A reply that arrives but cannot be parsed ends up as
    // a failed probe, just like a failed request.
    Result<HelperStatusView> status = Error("");
    if (*probe) {
      status = parse_running_helper_status(**probe);
    } else {
      status = probe->error();
    }
    const Clock::time_point now = Clock::now();
    if (!status) {
      const std::string cause = status.error().message();
      // Stops at the maximum instead of wrapping to 0, which would make a long run of failures
      // look new.
      if (progress.probe_failures < std::numeric_limits<std::uint32_t>::max()) ++progress.probe_failures;
      if (!progress.first_probe_failure_at) progress.first_probe_failure_at = now;
      const auto failing = std::max(
          milliseconds(0), std::chrono::duration_cast<milliseconds>(now - *progress.first_probe_failure_at));
      log_warn(kTarget, "helper status probe failed during tunnel startup",
               {display_field("attempt", progress.probe_failures), display_field("max_attempts", 3),
                display_field("failure_ms", failing.count()),
                display_field("min_failure_ms", t.probe_failure_window.count()), text_field("error", cause)});
      // Both conditions are needed. Three quick failures within 300 ms keep polling because the
      // 2000 ms window has not passed, and two slow failures 2500 ms apart keep polling because a
      // third is required.
      if (failing >= t.probe_failure_window && progress.probe_failures > 2) {
        co_return Error(mark_warm_connect_retry("Ziti helper status remained unavailable after " +
                                                std::to_string(progress.probe_failures) + " probes over " +
                                                std::to_string(failing.count()) + "ms: " + cause));
      }
      // Reached when the probe itself failed just as time ran out; unlike the plain stall text,
      // this message keeps the cause.
      if (now >= deadline) {
        co_return Error(mark_warm_connect_retry(
            "Ziti helper status remained unavailable until the readiness deadline (stalled " +
            std::to_string(whole_seconds_between(progress.stage_entered_at, now)) + "s, total " +
            std::to_string(whole_seconds_between(progress.started_at, now)) + "s): " + cause));
      }
      continue;
    }
    // One readable status ends the run of failures, so only consecutive failures count towards the
    // limit.
    progress.probe_failures = 0;
    progress.first_probe_failure_at.reset();
    const HelperStatusView& s = *status;
    const std::int64_t total_ms = ms_since(r.connect_start);
    if (s.running) {
      const ConnectStage stage = connect_stage_from_status(s);
      // The stage only moves up. A tunnel that goes 4, 3, 4 gets no new stage time and no new
      // event, so flapping cannot extend the stall budget. A jump from 2 to 5 reports only the
      // milestone of 5.
      if (stage > progress.stage) {
        progress.stage = stage;
        progress.stage_entered_at = now;
        log_info(kTarget, "connect milestone reached",
                 {text_field("milestone", milestone_name(stage).value_or("")),
                  display_field("total_ms", total_ms)});
        emit_connect_progress(app, progress, now);
      }
    }
    if (s.router_connected && !progress.router_logged) {
      log_info(kTarget, "router connected", {display_field("total_ms", total_ms)});
      progress.router_logged = true;
    }
    if (s.services_count > progress.max_services_seen) {
      progress.max_services_seen = s.services_count;
      if (!progress.services_logged) {
        log_info(kTarget, "services discovered",
                 {display_field("services_count", s.services_count), display_field("total_ms", total_ms)});
        progress.services_logged = true;
      }
    }
    if (s.dns_ready_flushed && !progress.dns_logged) {
      log_info(kTarget, "dns ready flushed", {display_field("total_ms", total_ms)});
      progress.dns_logged = true;
    }
    // Carries no warm-retry marker, since a tunnel program that has exited will not become ready
    // by waiting.
    if (!s.running) co_return Error(s.last_error.value_or("Ziti tunnel exited unexpectedly during startup"));
    if (!paths_equal_normalized(s.identity_path, identity_path)) {
      co_return Error(std::string(kWarmConnectRetryMarker) +
                      "Ziti helper readiness belongs to a different identity");
    }
    // Tested before the two budgets, so a reply showing full readiness succeeds even if it arrives
    // just as time runs out.
    if (fully_ready(s)) {
      log_info(kTarget, "fully ready", {display_field("total_ms", total_ms)});
      co_return Status{};
    }
    // Same limit as the deadline above, but here a status is at hand, so the message can describe
    // what it showed.
    if (now - progress.stage_entered_at >= t.stall_budget) {
      co_return Error(std::string(kWarmConnectRetryMarker) + connect_stage_label(s, progress, now));
    }
    if (now - progress.started_at >= t.overall_budget) {
      co_return Error(
          std::string(kWarmConnectRetryMarker) +
          connect_timeout_message(
              s, static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::seconds>(t.overall_budget).count())));
    }
  }
}

// Commits Connected unless the attempt was superseded or the session changed.
asio::awaitable<Status> commit_connected(shell::App& app, AppState& state, std::uint64_t attempt,
                                         std::uint64_t expected_auth_generation) {
  const std::string since =
      format_rfc3339(std::chrono::system_clock::now(), Rfc3339Fraction::kAuto, Rfc3339Zone::kPlusZero);
  {
    auto guard = state.vpn_state.lock();
    if (!guard) co_return Error("Lock: " + guard.error().message());
    // Attempt and session are checked after the lock is taken, because either may have changed
    // while waiting for it. A failed check leaves the VPN state untouched.
    if (Status current = ensure_connect_attempt_current(state, attempt); !current) co_return current;
    if (state.auth_generation.load(std::memory_order_acquire) != expected_auth_generation)
      co_return Error("AUTH_EXPIRED");
    VpnState& vpn = **guard;
    vpn.status = VpnStatus::Connected;
    vpn.connected_since = since;
    vpn.tunnel_ip = std::string(kTunnelIp);
    vpn.error.reset();
    // Despite its name, this field stores the auth generation of the connected session, not the
    // attempt id.
    state.connected_attempt_id.store(expected_auth_generation, std::memory_order_release);
  }
  // The block above ends first so that the lock is not held while this coroutine is suspended.
  co_await persist_user_intent(state, "connected", attempt);
  publish_vpn_state(app, state);
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> run_connect_flow(shell::App& app, AppState& state, std::uint64_t attempt,
                                         std::uint64_t expected_auth_generation, ConnectFlowOptions options) {
  // The options are taken by value and live in this coroutine's frame, so this reference, and the
  // one in Readiness, stay valid until the flow ends.
  const ConnectFlowTimings& t = options.timings;
  const Clock::time_point connect_start = Clock::now();
  log_info(kTarget, "connect start");

  // Identity.
  Clock::time_point step_start = Clock::now();
  auto prepare = prepare_identity_for_connect(state, attempt, options.resource_dir, t.enrolment);
  Status identity = co_await budgeted(state, attempt, t.watchdog_tick, kIdentityPhaseName, t.identity_budget,
                                      std::move(prepare));
  if (!identity) co_return Error(mark_no_tunnel_rollback(identity.error().message()));
  if (Status current = ensure_connect_attempt_current(state, attempt); !current) co_return current;
  log_info(kTarget, "identity ready",
           {display_field("elapsed_ms", ms_since(step_start)),
            display_field("total_ms", ms_since(connect_start))});

  // Tunnel program, runtime identity copy, installed components.
  step_start = Clock::now();
  auto locate =
      on_blocking_pool<std::filesystem::path>(locate_job(options.resource_dir), "Ziti sidecar lookup");
  auto sidecar = co_await watched(state, attempt, t.watchdog_tick, std::move(locate));
  if (!sidecar) co_return Error(mark_no_tunnel_rollback(sidecar.error().message()));
  // Takes the budget and the attempt id itself, so it is not wrapped in budgeted or watched.
  auto runtime_identity = co_await run_identity_store_operation_cancellable<std::filesystem::path>(
      t.runtime_identity_budget, std::string(kIdentityPreparationLabel), state.connect_attempt_id, attempt,
      state, runtime_identity_job());
  if (!runtime_identity) co_return Error(mark_no_tunnel_rollback(runtime_identity.error().message()));
  const std::string identity_path = runtime_identity->string();
  auto components = on_blocking_pool<std::string>(
      components_job(*sidecar, options.seams.helper_components_current), "Helper components check");
  auto zet_bin = co_await watched(state, attempt, t.watchdog_tick, std::move(components));
  if (!zet_bin) co_return Error(mark_no_tunnel_rollback(zet_bin.error().message()));
  log_info(kTarget, "sidecar staged",
           {display_field("elapsed_ms", ms_since(step_start)),
            display_field("total_ms", ms_since(connect_start))});

  // Helper.
  step_start = Clock::now();
  auto ensure = helper_running(state, options.seams);
  Status helper = co_await budgeted(state, attempt, t.watchdog_tick, kHelperPhaseName, t.helper_budget,
                                    std::move(ensure));
  if (!helper) co_return Error(mark_no_tunnel_rollback(helper.error().message()));
  if (Status current = ensure_connect_attempt_current(state, attempt); !current) co_return current;
  log_info(kTarget, "helper ready",
           {display_field("elapsed_ms", ms_since(step_start)),
            display_field("total_ms", ms_since(connect_start))});

  // Start.
  step_start = Clock::now();
  auto discovery = never_fails(discover_warmup_hosts(state, t.warmup_limit));
  auto warmup = co_await watched(state, attempt, t.watchdog_tick, std::move(discovery));
  // Failed discovery yields an empty list, so an error here can only be the cancellation.
  if (!warmup) co_return warmup.error();

  TunnelStartInputs inputs;
  inputs.zet_bin = *zet_bin;
  inputs.identity_path = identity_path;
  inputs.dns_ip_range = std::string(kDnsIpRange);
  inputs.dns_resolver_domains = resolve_ziti_resolver_domain(state);
  inputs.warmup_hosts = std::move(*warmup);
  inputs.controller_hosts = std::vector<helper::ControllerHostOverride>{};
  auto start = start_tunnel_via_helper(std::move(inputs));
  auto started = co_await watched(state, attempt, t.watchdog_tick, std::move(start));
  if (!started) {
    // From here the request may have reached the helper, so the no-rollback marker is no longer
    // added. Cancellations and marked errors pass unchanged, because a prefix would push the
    // marker away from the start of the text.
    const std::string error = started.error().message();
    if (error == kAttemptCancelledText || error.starts_with(kWarmConnectRetryMarker))
      co_return started.error();
    co_return Error("Failed to start Ziti tunnel: " + error);
  }
  if (Status current = ensure_connect_attempt_current(state, attempt); !current) co_return current;
  log_info(kTarget, "ziti_start acknowledged",
           {display_field("elapsed_ms", ms_since(step_start)),
            display_field("total_ms", ms_since(connect_start))});

  // An acknowledgement is not yet success: it must parse, report a running tunnel and name the
  // identity copy written above before readiness is followed.
  auto ack = parse_running_helper_status(*started);
  if (!ack) co_return Error("Invalid ziti_start response: " + ack.error().message());
  if (!ack->running) co_return Error(ack->last_error.value_or("Ziti tunnel failed to start"));
  if (!paths_equal_normalized(ack->identity_path, identity_path)) {
    co_return Error(std::string(kWarmConnectRetryMarker) +
                    "Ziti helper start acknowledgement belongs to a different identity");
  }

  ConnectProgress progress;
  const Clock::time_point acknowledged = Clock::now();
  // Both budgets start at the acknowledgement, not at the start of the connect. The stage may
  // already be above 0: an acknowledgement at stage 2 makes the first event name
  // "resolver-installed".
  progress.stage = connect_stage_from_status(*ack);
  progress.stage_entered_at = acknowledged;
  progress.started_at = acknowledged;
  emit_connect_progress(app, progress, acknowledged);
  const Readiness readiness{state, attempt, t, connect_start};

  Status ready = co_await follow_readiness(app, readiness, progress, identity_path);
  if (!ready) co_return ready;
  Status committed = co_await commit_connected(app, state, attempt, expected_auth_generation);
  if (!committed) co_return committed;
  log_info(kTarget, "connect complete", {display_field("total_ms", ms_since(connect_start))});
  co_return Status{};
}

asio::awaitable<Status> run_connect_flow(shell::App& app, AppState& state, std::uint64_t attempt,
                                         std::uint64_t expected_auth_generation) {
  // Not a coroutine itself: the temporary options are moved into the other overload's parameter,
  // so they outlive this call.
  return run_connect_flow(app, state, attempt, expected_auth_generation, ConnectFlowOptions{});
}

}  // namespace corvane::client
