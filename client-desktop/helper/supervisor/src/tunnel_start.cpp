/*
 * Decides what a start request means for the current lifecycle: keep the tunnel, replace it or
 * launch a first one. start_tunnel checks the identity path, takes a snapshot of state_, reads the
 * identity and probes the process on the blocking pool, then compares the results under the state
 * lock. A matching request goes to continue_idempotent, which restores absent observers and
 * resolvers; otherwise what is tracked is stopped and launch takes over. The lock is not held
 * during the blocking steps, so pid and lifecycle generation are compared afterwards to tell
 * whether the results still apply.
 */
#include <fmt/format.h>

#include "base/hex.h"
#include "files/logging.h"
#include "helper_contracts/helper_paths.h"
#include "helper_contracts/identity_path.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "supervisor/network_cleanup.h"
#include "supervisor/tunnel_identity_copy.h"
#include "supervisor/tunnel_processes.h"
#include "supervisor/ziti_supervisor.h"

namespace corvane::helper {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_helper::ziti_supervisor";

// What state_ held before the preflight, which runs without the lock. Afterwards pid and
// generation are compared with state_, and the identity fields with what the preflight read.
struct StartSnapshot {
  std::optional<std::uint32_t> pid;
  Generation lifecycle_generation = 0;
  std::optional<FileTime> identity_modified;
  std::optional<Sha256Digest> identity_sha256;
};

// The path itself names a regular file; a link there does not count.
bool names_regular_file(const std::filesystem::path& path) {
  auto metadata = platform::link_metadata(path);
  return metadata && metadata->type == platform::FileType::regular;
}

StartPreflight preflight_job(const std::string& identity_path, const std::filesystem::path& zet_bin,
                             std::optional<std::uint32_t> pid) {
  StartPreflight preflight;
  // The file itself, reached through real folders only: not what a link on the way points to,
  // which is not the identity file that was validated and asked for.
  if (auto read = read_identity_without_links(identity_path)) {
    preflight.identity_modified = read->metadata.modified;
    // The digest must be taken before the bytes are moved out on the next line. Both come from the
    // same read and so describe the same content.
    preflight.identity_sha256 = sha256(read->bytes);
    preflight.identity = std::move(read->bytes);
  } else {
    // An unreadable identity does not fail the preflight. The error travels along, and launch
    // turns it into the message for the caller.
    preflight.identity_error = std::move(read).error();
  }
  preflight.tracked_process_running = is_managed_tunnel_process_alive(pid);
  preflight.zet_bin_is_file = names_regular_file(zet_bin);
  return preflight;
}

// Leaves the identity to the other checks. Hosts arrive with the recorded ones already filled in,
// so omitting them is no difference. The range is compared as given: no range and the default
// range written out count as different.
bool parameters_differ(const TunnelStartRequest& request,
                       const std::optional<std::vector<ControllerHostOverride>>& effective_hosts,
                       const std::optional<TunnelStartRequest>& recorded) {
  if (!recorded) return true;
  return request.dns_ip_range != recorded->dns_ip_range ||
         request.dns_resolver_domains != recorded->dns_resolver_domains ||
         effective_hosts != recorded->controller_hosts;
}

// When both digests are known the content decides, so a rewritten file with the same bytes causes
// no restart. Otherwise a later modification time counts as a change. If neither pair is complete,
// the identity is taken as unchanged.
bool identity_changed(const StartSnapshot& snapshot, const StartPreflight& preflight) {
  if (snapshot.identity_sha256 && preflight.identity_sha256)
    return *snapshot.identity_sha256 != *preflight.identity_sha256;
  if (snapshot.identity_modified && preflight.identity_modified)
    return *preflight.identity_modified > *snapshot.identity_modified;
  return false;
}

}  // namespace

// On an error, failure is set and an empty preflight is returned, so the caller must look at
// failure before using the result.
asio::awaitable<StartPreflight> ZitiSupervisor::run_preflight_job(const TunnelStartRequest& request,
                                                                  std::optional<std::uint32_t> pid,
                                                                  Status& failure) {
  const SupervisorTimings& timings = deps_.timings;
  auto guard = co_await start_preflight_gate().lock_for(timings.preflight_gate_wait);
  if (!guard) {
    failure = Error("Windows tunnel start preflight is still busy from an earlier request");
    co_return StartPreflight{};
  }
  // The permit belongs to the job, not to this coroutine. After a timeout the job may still be
  // running, and the gate then stays shut until it has finished, which keeps slow preflights from
  // piling up.
  auto permit = std::make_shared<AsyncMutex::Guard>(std::move(*guard));
  auto job = [permit, identity = request.identity_path, zet_bin = managed_tunnel_program_path(), pid] {
    StartPreflight preflight = preflight_job(identity, zet_bin, pid);
    permit->unlock();
    return preflight;
  };
  auto outcome = co_await run_blocking(*deps_.runtime.blocking, std::move(job), timings.preflight_limit);
  if (outcome.kind == BlockingOutcome<StartPreflight>::Kind::timed_out) {
    failure = Error(
        fmt::format("Windows tunnel start preflight timed out after {}ms", timings.preflight_limit.count()));
    co_return StartPreflight{};
  }
  if (outcome.kind == BlockingOutcome<StartPreflight>::Kind::task_failed) {
    failure = Error("Windows tunnel start preflight worker failed: " + outcome.failure);
    co_return StartPreflight{};
  }
  co_return std::move(*outcome.value);
}

// Succeeds when the path resolves inside the client's profile to exactly the path given, or when
// the file is missing. A timeout or a failed task is returned as an error too, and start_tunnel
// treats it like a refused path.
asio::awaitable<Status> ZitiSupervisor::check_identity_binding(const TunnelStartRequest& request) {
  auto job = [identity = request.identity_path, profile = request.client_profile]() -> Status {
    auto resolved = validate_identity_path(identity, platform::utf8_path(profile));
    // The missing file is recognised by the start of the message, so that wording has to stay in
    // step with validate_identity_path.
    if (!resolved) {
      // A file that is gone from the client's own folder is not a binding fault: the preflight
      // reports it as missing and the restarts end.
      if (resolved.error().message().starts_with("identity file is unavailable")) return {};
      return std::move(resolved).error();
    }
    // The path that was accepted, unchanged: no link has been planted in it since.
    if (*resolved != platform::utf8_path(identity)) return Error(std::string(kUnmanagedIdentityPath));
    return {};
  };
  auto outcome =
      co_await run_blocking(*deps_.runtime.blocking, std::move(job), deps_.timings.preflight_limit);
  if (outcome.kind == BlockingOutcome<Status>::Kind::timed_out)
    co_return Error("identity path check timed out");
  if (!outcome.done()) co_return Error("identity path check failed: " + outcome.failure);
  co_return std::move(*outcome.value);
}

// A preflight that fails, for example on a busy gate or a timeout, returns before the lifecycle is
// touched, so a running tunnel carries on. A refused identity path, by contrast, stops it.
asio::awaitable<Result<SupervisorStatus>> ZitiSupervisor::start_tunnel(const TunnelStartRequest& request) {
  // Every launch, resume and restart checks the identity path against the requester's profile
  // again: the client may have re-pointed a folder of its profile since the request was taken.
  if (Status bound = co_await check_identity_binding(request); !bound) {
    log_warn(
        kLogTarget,
        "refusing to launch the tunnel: the identity path no longer resolves inside the "
        "requesting client's profile",
        {text_field("identity_path", request.identity_path), text_field("error", bound.error().message())});
    // Whatever runs or is installed for the earlier lifecycle ends with it.
    if (Status stopped = co_await stop_tunnel(); !stopped)
      log_warn(kLogTarget,
               "stopping the tunnel after the identity refusal failed: " + stopped.error().message());
    // Done even if the stop failed: the refused request must not remain recorded as the one that
    // is wanted.
    auto guard = co_await state_lock_.lock();
    state_.desired_running = false;
    state_.start_request.reset();
    state_.last_error = bound.error().message();
    co_return std::move(bound).error();
  }
  StartSnapshot snapshot;
  {
    auto guard = co_await state_lock_.lock();
    snapshot = {state_.pid, state_.lifecycle_generation, state_.identity_modified, state_.identity_sha256};
  }
  Status preflight_failure;
  StartPreflight preflight = co_await run_preflight_job(request, snapshot.pid, preflight_failure);
  // A Status tests true when it holds no error, so this is the branch for a failed preflight.
  if (!preflight_failure) co_return std::move(preflight_failure).error();

  auto state_guard = co_await state_lock_.lock();
  const bool same_lifecycle =
      state_.pid == snapshot.pid && state_.lifecycle_generation == snapshot.lifecycle_generation;
  // The probe answered for the pid in the snapshot. If the lifecycle has moved on since, that
  // answer concerns another process, and having a pid at all is taken as being alive.
  const bool alive = same_lifecycle ? preflight.tracked_process_running : state_.pid.has_value();
  const bool same_identity = (alive || state_.child.has_value()) && state_.identity_path &&
                             *state_.identity_path == request.identity_path;
  const std::optional<std::vector<ControllerHostOverride>> effective_hosts =
      request.controller_hosts
          ? request.controller_hosts
          : (state_.start_request ? state_.start_request->controller_hosts : std::nullopt);
  const bool differ = parameters_differ(request, effective_hosts, state_.start_request);
  bool restart = !same_identity || differ;
  // A renewed identity can keep its path, so the comparison of paths above would miss it.
  if (same_identity && identity_changed(snapshot, preflight)) {
    log_info(kLogTarget, "Identity re-enrolled (content changed): " + request.identity_path +
                             " — restarting ZET to load fresh certificate");
    restart = true;
  }

  if (!restart) {
    // The lock is about to be released, so the decision to keep the tunnel is pinned to this pid
    // and generation and checked again after the cleanup.
    const std::optional<std::uint32_t> decision_pid = state_.pid;
    const Generation decision_generation = state_.lifecycle_generation;
    state_guard.unlock();
    Status duplicates =
        co_await run_orphan_zet_cleanup(*deps_.runtime.blocking, decision_pid, deps_.timings.orphan);
    if (!duplicates) co_return std::move(duplicates).error();
    std::optional<std::uint32_t> probed_pid;
    {
      auto guard = co_await state_lock_.lock();
      probed_pid = state_.pid;
    }
    const bool probed_alive = co_await tracked_process_alive(probed_pid);
    state_guard = co_await state_lock_.lock();
    // The pids decided on, probed and tracked now must all agree. The generation is compared as
    // well, because a stop and a new start in between could end up with the same pid.
    const bool reusable = state_.desired_running && probed_alive &&
                          state_.lifecycle_generation == decision_generation && decision_pid && probed_pid &&
                          state_.pid && *probed_pid == *decision_pid && *state_.pid == *decision_pid;
    if (!reusable) co_return Error("Ziti lifecycle changed while duplicate-process cleanup was running");
    Result<SupervisorStatus> reply = co_await continue_idempotent(state_guard);
    co_return reply;
  }

  // The old lifecycle must be stopped successfully before a new process is launched; otherwise two
  // tunnels could run side by side. A failed stop therefore ends the start with an error.
  if (state_.child || state_.pid) {
    state_guard.unlock();
    Status stopped = co_await stop_tunnel();
    if (!stopped) {
      co_return Error("refusing to restart Ziti before previous lifecycle cleanup succeeds: " +
                      stopped.error().message());
    }
    state_guard = co_await state_lock_.lock();
  }
  // The preflight from before the stop is reused, so the identity that is launched is the very one
  // that was compared above.
  Result<SupervisorStatus> reply = co_await launch(state_guard, request, preflight);
  co_return reply;
}

// Needs the state lock held and releases it before returning; install_resolvers also gives it up
// for a while. A resolver failure does not fail the call but goes to the log and
// state_.last_error.
asio::awaitable<Result<SupervisorStatus>> ZitiSupervisor::continue_idempotent(
    AsyncMutex::Guard& state_guard) {
  auto self = shared_from_this();
  TunnelObservers& observers = *deps_.observers;
  // Resuming a paused process: its watchdog and output readers serve this lifecycle again.
  if (state_.observed_lifecycle != state_.lifecycle_generation && state_.pid) {
    log_info(kLogTarget,
             "resumed tunnel process: its watchdog and output readers serve the current lifecycle");
    state_.observed_lifecycle = state_.lifecycle_generation;
  }
  // Built from observer_generation, not the lifecycle's: readers that still run since the launch
  // carry that number, and rebuilt observers have to match them.
  const ObserverIdentity identity{state_.pid, state_.observer_generation};
  // An observer is started only when its count is zero, so repeated starts do not double it. The
  // output readers are not among them, because their pipes were moved away at launch.
  if (watchdog_count.load() == 0) {
    log_warn(kLogTarget, "idempotent start: watchdog count 0, rebuilding");
    observers.spawn_watchdog(self, identity);
  }
  if (health_monitor_count.load() == 0) {
    log_warn(kLogTarget, "idempotent start: health monitor count 0, rebuilding");
    observers.spawn_health_monitor(self);
  }
  if (log_tailer_count.load() == 0 && state_.start_request) {
    log_warn(kLogTarget, "idempotent start: zet log tailer count 0, rebuilding");
    observers.spawn_log_tailer(self, managed_tunnel_program_path().string(), identity);
  }
  if (event_subscriber_count.load() == 0) {
    log_warn(kLogTarget, "idempotent start: zet event subscriber count 0, rebuilding");
    observers.spawn_event_subscriber(self, identity);
  }

  // False only when the network is enabled and DNS is being verified or already confirmed; the
  // resolvers are then left alone. With the network disabled, or with neither of the two, they are
  // installed again.
  const bool warm =
      !(state_.network_enabled && (state_.dns_verification_in_flight || state_.dns_ready_flushed));
  const std::optional<TunnelStartRequest>& recorded = state_.start_request;
  // Taken from the recorded request, which start_tunnel has found equal to the new one in range
  // and domains.
  const std::string range = recorded && recorded->dns_ip_range ? *recorded->dns_ip_range : kDefaultDnsIpRange;
  const std::optional<std::string> server = split_cidr_text(range);
  if (warm && server) {
    const std::vector<std::string> domains = recorded && recorded->dns_resolver_domains
                                                 ? *recorded->dns_resolver_domains
                                                 : deps_.dns_policy->default_dns_resolver_domains();
    Status installed = co_await install_resolvers(state_guard, domains, *server);
    if (!installed) {
      log_warn(kLogTarget, "warm resume reconcile_windows_resolvers failed: " + installed.error().message());
      state_.last_error = "Windows DNS integration failed: " + installed.error().message();
    }
    state_.network_enabled = true;
    state_.discard_dns_health();
    state_.failing_since.reset();
    if (installed) log_info("zet", "warm resume Windows NRPT installed + DNS cache flushed");
    // Checked again because install_resolvers released the lock, and another coroutine may have
    // started a verifier in that time.
    if (state_.dns_verification_in_flight) {
      log_debug("zet", "Windows system DNS verification already in flight");
    } else {
      spawn_dns_verifier(*server, range);
    }
  }

  SupervisorStatus status = status_fields(state_);
  status.running = true;
  status.lifecycle_busy = true;
  status.last_error.reset();
  // Health that is still unknown compares unequal to true and so counts as not ready. After a warm
  // pass the reply is not ready either, since install_resolvers has cleared dns_ready_flushed.
  status.fully_ready =
      state_.data_plane_healthy == true && state_.network_enabled && state_.dns_ready_flushed;
  state_guard.unlock();
  co_return status;
}

// Call with the state lock held. The generation and the in-flight flag are set before the verifier
// starts, so it receives the number that is recorded, and a later caller can see that one is
// already at work.
void ZitiSupervisor::spawn_dns_verifier(const std::string& server, const std::string& range) {
  state_.dns_verification_generation = next_generation(state_.dns_verification_generation);
  state_.dns_verification_in_flight = true;
  deps_.dns->spawn_dns_verifier(shared_from_this(),
                                DnsVerifierStart{state_.pid, state_.lifecycle_generation,
                                                 state_.dns_verification_generation, server, range});
}

}  // namespace corvane::helper
