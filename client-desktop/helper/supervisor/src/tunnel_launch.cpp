/*
 * Takes a start request from a finished preflight to a running tunnel process with resolvers,
 * observers and recorded state. When no pid is tracked, launch first clears leftovers; it then
 * gives the program its own copy of the identity, spawns it, installs the resolvers and commits
 * the new lifecycle to state_. The state lock travels along as a guard passed by reference, which
 * is released around blocking work and taken again before state_ is touched. A failure up to the
 * spawn ends the start with an error, while a resolver failure is kept as last_error and the
 * tunnel stays up.
 */
#include <thread>

#include <fmt/format.h>

#include "base/rfc3339.h"
#include "files/logging.h"
#include "helper_contracts/helper_paths.h"
#include "platform/os_error.h"
#include "supervisor/network_cleanup.h"
#include "supervisor/single_flight.h"
#include "supervisor/tunnel_identity_copy.h"
#include "supervisor/ziti_supervisor.h"

namespace corvane::helper {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_helper::ziti_supervisor";
constexpr std::string_view kStartTarget = "zet_start";
constexpr std::array<const char*, 6> kProxyVariables = {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy",
                                                        "http_proxy",  "ALL_PROXY",  "all_proxy"};

// Measured on the steady clock, so a change of the system time during a start does not distort the
// figure.
std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// No error at all, or a not-found code for the file or a folder on the way, gives the "not found"
// text. Another error keeps its own message, so a denied read is not mistaken for a missing file.
std::string identity_unreadable_text(const std::string& identity_path, const std::optional<Error>& error) {
  if (!error || error->is_os(platform::os_error::kFileNotFound) ||
      error->is_os(platform::os_error::kPathNotFound))
    return "ziti identity not found at " + identity_path;
  return "ziti identity cannot be read at " + identity_path + ": " + error->message();
}

// The managed program, "run --identity <file> --dns-ip-range <range>", the helper's environment
// without the proxy variables, null input and piped output.
platform::ProcessOptions tunnel_command(const std::string& identity_path, const std::string& range) {
  platform::ProcessOptions options;
  options.program = managed_tunnel_program_path();
  options.args = {"run", "--identity", identity_path, "--dns-ip-range", range};
  for (const char* name : kProxyVariables) options.env.emplace_back(name, std::nullopt);
  options.stdin_mode = platform::StdioMode::null;
  // Both pipes need a reader while the process lives, because a full pipe blocks the program's
  // writes. launch hands them to the output readers.
  options.stdout_mode = platform::StdioMode::pipe;
  options.stderr_mode = platform::StdioMode::pipe;
  return options;
}

}  // namespace

// Runs as one job on the blocking pool, behind a gate that admits a single cleanup at a time.
// Processes go before the adapter, and an error in the first step ends the job with the adapter
// untouched. Callers must not hold the state lock, since the wait for the gate and the job can be
// long.
asio::awaitable<Status> ZitiSupervisor::prestart_cleanup(std::optional<std::string> tunnel_address) {
  // The job gets the timings by value, so it needs nothing from the supervisor should it still be
  // running once the limit has passed.
  const SupervisorTimings timings = deps_.timings;
  auto job = [tunnel_address, timings]() -> Status {
    CORVANE_TRY_STATUS(cleanup_orphan_zet_processes(std::nullopt, timings.orphan));
    if (!report_stale_adapter_detection(enumerate_adapter_addresses(tunnel_address))) return {};
    CORVANE_TRY_STATUS(remove_stale_wintun_adapter(tunnel_address));
    // Reached only after an adapter was removed. The sleep holds up a pool thread, not the event
    // loop.
    std::this_thread::sleep_for(timings.adapter_removal_pause);
    return {};
  };
  SingleFlightTexts texts = single_flight_texts("pre-start ZET/Wintun cleanup", timings.prestart_limit);
  Status result =
      co_await run_single_flight(*deps_.runtime.blocking, tunnel_cleanup_gate(), timings.prestart_gate_wait,
                                 timings.prestart_limit, std::move(texts), std::move(job));
  co_return result;
}

// Enters and returns with the state lock held but gives it up while the system's resolvers change,
// so callers must expect other coroutines to have altered state_ meanwhile. After a failure it is
// unknown how much was applied; the merge of the old and new maps is then recorded instead of the
// desired one.
asio::awaitable<Status> ZitiSupervisor::install_resolvers(AsyncMutex::Guard& state_guard,
                                                          const std::vector<std::string>& domains,
                                                          const std::string& server) {
  ResolverMap desired;
  for (const auto& domain : domains) desired[domain] = server;
  ResolverMap previous = state_.reset_probe_state_for_start();
  state_guard.unlock();
  ResolverMap merged = merge_resolver_states(previous, desired);
  auto dns = deps_.dns;
  auto apply = [dns, previous, desired] { return dns->apply_windows_resolvers(previous, desired); };
  auto applied = co_await run_blocking(*deps_.runtime.blocking, std::move(apply));
  // Folds two levels of failure into one Status: the pool task may not finish, or it may finish
  // and carry the error of the DNS change itself.
  Status installed = applied.done() ? std::move(*applied.value)
                                    : Status(Error("Windows DNS task failed: " + applied.failure));
  state_guard = co_await state_lock_.lock();
  // Cleared on success and failure alike, so continue_idempotent cannot report fully_ready on the
  // strength of a flush that came before this change.
  state_.dns_ready_flushed = false;
  state_.resolvers = installed ? desired : merged;
  co_return installed;
}

// Needs the state lock held on entry. On return the guard may be in either state: still held after
// a preflight refusal, a failed identity copy or a failed spawn, released after a failed cleanup
// or a successful start. The caller must not rely on it afterwards.
asio::awaitable<Result<SupervisorStatus>> ZitiSupervisor::launch(AsyncMutex::Guard& state_guard,
                                                                 const TunnelStartRequest& request,
                                                                 const StartPreflight& preflight) {
  const std::string zet_bin = managed_tunnel_program_path().string();
  // The program is checked before the identity, so when both are missing the message names the
  // program.
  if (!preflight.zet_bin_is_file) {
    state_.last_error = "ziti-edge-tunnel binary not found at " + zet_bin;
    co_return Error(*state_.last_error);
  }
  if (!preflight.identity) {
    state_.last_error = identity_unreadable_text(request.identity_path, preflight.identity_error);
    co_return Error(*state_.last_error);
  }
  const std::string range = request.dns_ip_range.value_or(kDefaultDnsIpRange);
  const auto t0 = Clock::now();

  if (!state_.pid) {
    std::optional<std::string> address = parse_cidr_address(range);
    state_guard.unlock();
    Status cleaned = co_await prestart_cleanup(std::move(address));
    if (!cleaned) co_return std::move(cleaned).error();
    state_guard = co_await state_lock_.lock();
  }
  log_info(kStartTarget, "pre-start process and adapter cleanup complete",
           {display_field("elapsed_ms", elapsed_ms(t0))});
  const auto t1 = Clock::now();

  state_guard.unlock();
  // The tunnel opens its identity by name with the helper's rights: it is handed the helper's own
  // copy of what was read, never the user's path.
  auto copy_job = [identity = *preflight.identity] { return write_tunnel_identity_copy(identity); };
  // The job writes the bytes that the preflight read and hashed. The identity_sha256 recorded
  // below therefore describes what the tunnel was given, even if the user's file changes in the
  // meantime.
  auto copied =
      co_await run_blocking(*deps_.runtime.blocking, std::move(copy_job), deps_.timings.preflight_limit);
  if (!copied.done() || !*copied.value) {
    // An unfinished task with an empty failure text has run into the limit. Otherwise the text
    // comes from the task's failure or, when it did finish, from the write.
    const std::string cause = !copied.done() ? (copied.failure.empty() ? "timed out" : copied.failure)
                                             : copied.value->error().message();
    state_guard = co_await state_lock_.lock();
    state_.last_error = "copy the identity for the tunnel: " + cause;
    co_return Error(*state_.last_error);
  }
  const std::filesystem::path identity_copy = std::move(**copied.value);
  auto spawned = platform::spawn_process(tunnel_command(identity_copy.string(), range));
  if (!spawned) {
    // No process will use this copy, so it is removed here. That awaits a blocking job and is done
    // before the lock is taken again.
    co_await discard_identity_copy(identity_copy);
    state_guard = co_await state_lock_.lock();
    co_return spawned.error().context("spawn ziti-edge-tunnel");
  }
  state_guard = co_await state_lock_.lock();
  platform::ChildProcess child = std::move(*spawned);
  log_info(kStartTarget, "ziti-edge-tunnel process created", {display_field("elapsed_ms", elapsed_ms(t1))});
  // A pid that is not positive is recorded as none.
  const std::optional<std::uint32_t> pid =
      child.pid() > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(child.pid())) : std::nullopt;
  const std::string started_at =
      format_rfc3339(std::chrono::system_clock::now(), Rfc3339Fraction::kAuto, Rfc3339Zone::kPlusZero);
  state_.process_cleanup_confirmed = false;

  // Name resolution through the tunnel's DNS server.
  std::optional<std::string> dns_error;
  // Without a server address the process is kept: the reason goes to last_error and
  // network_enabled becomes false.
  const std::optional<std::string> server = split_cidr_text(range);
  if (!server) {
    dns_error = "could not derive DNS server IP from range " + range;
    log_warn(kLogTarget, "could not derive DNS server IP", {text_field("error", *dns_error)});
  } else {
    // A list in the request replaces the policy's defaults even when it is empty.
    const std::vector<std::string> domains = request.dns_resolver_domains
                                                 ? *request.dns_resolver_domains
                                                 : deps_.dns_policy->default_dns_resolver_domains();
    const auto t2 = Clock::now();
    Status installed = co_await install_resolvers(state_guard, domains, *server);
    if (!installed) {
      log_warn(kLogTarget, "reconcile_windows_resolvers failed: " + installed.error().message());
      dns_error = "Windows DNS integration failed: " + installed.error().message();
    }
    log_info(kStartTarget, "Windows resolver reconciliation complete",
             {display_field("elapsed_ms", elapsed_ms(t2)), display_field("success", !dns_error.has_value())});
  }

  // Observers and the commit.
  auto self = shared_from_this();
  TunnelObservers& observers = *deps_.observers;
  // The number is handed to the observers now and stored further down. Nothing between here and
  // the unlock suspends or releases the lock, so an observer that waits for the state lock finds
  // the whole commit done.
  const Generation generation = saturating_increment(state_.lifecycle_generation);
  const ObserverIdentity identity{pid, generation};
  // The pipes must be moved out before the child itself is moved into state_ below.
  if (child.stdout_pipe().is_open())
    observers.spawn_output_reader(self, std::move(child.stdout_pipe()), "stdout", identity);
  if (child.stderr_pipe().is_open())
    observers.spawn_output_reader(self, std::move(child.stderr_pipe()), "stderr", identity);
  observers.spawn_log_tailer(self, zet_bin, identity);
  observers.spawn_event_subscriber(self, identity);

  // A child object left from an earlier lifecycle is taken out first and released through the
  // blocking pool, not on this thread.
  release_child_off_runtime(*deps_.runtime.blocking, std::exchange(state_.child, std::nullopt));
  state_.child = std::move(child);
  state_.pid = pid;
  state_.started_at = started_at;
  state_.identity_path = request.identity_path;
  // Swapped under the lock but deleted after the unlock, because the deletion awaits a blocking
  // job.
  std::optional<std::filesystem::path> replaced_copy =
      std::exchange(state_.identity_copy, std::optional<std::filesystem::path>(identity_copy));
  state_.identity_modified = preflight.identity_modified;
  state_.identity_sha256 = preflight.identity_sha256;
  state_.last_error = dns_error;
  state_.router_connected = false;
  state_.intercepted_services.clear();
  state_.intercepted_hostnames.clear();
  state_.desired_running = true;
  state_.network_enabled = server.has_value();
  // A request without controller hosts inherits the recorded ones. start_tunnel applies the same
  // fallback when it compares, so repeating such a request does not look like a change.
  TunnelStartRequest recorded = request;
  if (!recorded.controller_hosts && state_.start_request)
    recorded.controller_hosts = state_.start_request->controller_hosts;
  state_.start_request = std::move(recorded);
  state_.dns_ready_flushed = false;
  state_.discard_dns_health();
  state_.failing_since.reset();
  state_.healthy_since.reset();
  state_.last_health_sample.reset();
  state_.healthy_once = false;
  // The three generations start out equal. continue_idempotent recognises a resumed process by
  // observed_lifecycle differing from lifecycle_generation.
  state_.lifecycle_generation = generation;
  state_.observer_generation = generation;
  state_.observed_lifecycle = generation;
  // A verifier carries the generation it was started under, so moving the number on sets one left
  // from the earlier process apart from the new one.
  state_.dns_verification_generation = next_generation(state_.dns_verification_generation);
  state_.native_sample_generation = next_generation(state_.native_sample_generation);
  state_.dns_verification_in_flight = false;
  state_.native_sample_in_flight = false;
  state_.dns_verification_completed = false;
  state_.data_plane_healthy.reset();
  state_.data_plane_successes = 0;
  state_.last_native_sample = 0;
  state_.last_dns_verification = 0;

  SupervisorStatus reply = status_fields(state_);
  observers.spawn_watchdog(self, identity);
  observers.spawn_health_monitor(self);
  if (server && !state_.dns_verification_in_flight) spawn_dns_verifier(*server, range);
  log_info(kLogTarget, "ziti supervisor started",
           {pid ? display_field("pid", *pid) : text_field("pid", "none")});

  // The reply describes a fresh start: running, but not ready. A resolver error is cleared in the
  // reply only and stays in state_.last_error.
  reply.running = true;
  reply.lifecycle_busy = true;
  reply.last_error.reset();
  reply.fully_ready = false;
  reply.router_connected = false;
  reply.services_count = 0;
  reply.dns_healthy.reset();
  reply.dns_ready_flushed = false;
  reply.data_plane_healthy.reset();
  reply.data_plane_successes = 0;
  state_guard.unlock();
  // The copy of a process that ended on its own and was not stopped.
  if (replaced_copy) co_await discard_identity_copy(*replaced_copy);
  co_return reply;
}

// Best effort: a failure or timeout is logged and not returned, so a leftover copy does not change
// the result of the start. The path is taken by value because it must survive the suspension.
asio::awaitable<void> ZitiSupervisor::discard_identity_copy(std::filesystem::path copy) {
  auto job = [copy] { return remove_tunnel_identity_copy(copy); };
  auto removed =
      co_await run_blocking(*deps_.runtime.blocking, std::move(job), deps_.timings.preflight_limit);
  if (removed.done() && *removed.value) co_return;
  log_warn(kLogTarget, "could not remove the tunnel's identity copy",
           {text_field("path", copy.string()),
            text_field("error", removed.done() ? removed.value->error().message() : "not finished in time")});
}

}  // namespace corvane::helper
