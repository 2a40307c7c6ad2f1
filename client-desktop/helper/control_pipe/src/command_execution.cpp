/*
 * Runs one decoded client command and builds its reply text; failures also become replies. The
 * dispatcher picks a handler by command name, and the handlers work through the supervisor and DNS
 * objects of the shared context. Start and pause hold the supervisor's lifecycle lock while they
 * change the tunnel, whereas the statistics handler only probes it. File checks, network cleanup
 * and counter queries go to the blocking runner, so the coroutine thread stays free.
 */
#include "control_pipe/command_execution.h"

#include <string>

#include "control_pipe/identity_reset.h"
#include "control_pipe/protocol.h"
#include "files/logging.h"
#include "helper_contracts/address_text.h"
#include "platform/user_accounts.h"

namespace corvane::helper {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_helper";
constexpr std::string_view kSupervisorLogTarget = "corvane_vpn_helper::ziti_supervisor";
// Used only in the refusal text. The real limit belongs to the supervisor's start queue, so change
// both together.
constexpr std::size_t kStartQueueSlots = 2;

// The IPv4 address before the "/" of a DNS range, when it is a dotted quad.
std::optional<std::string> range_address(const std::optional<std::string>& range) {
  if (!range) return std::nullopt;
  // For "a.b.c.d/10" this keeps "a.b.c.d"; without a slash, find returns npos and the whole text
  // is kept. Anything the strict parser rejects yields nothing.
  std::string address = range->substr(0, range->find('/'));
  if (!parse_ipv4_strict(address)) return std::nullopt;
  return address;
}

// The user id comes from the pipe's peer, not from the command. A missing resolver becomes an
// error, which makes validation refuse identity paths.
Result<fs::path> client_profile(const CommandContext& context, const ClientIdentity& client) {
  if (!context.profile_of) return Error("client profile unknown");
  return context.profile_of(client.uid);
}

void log_client_command(std::string_view cmd, const ClientIdentity& client) {
  // A failed name lookup only changes the log text to "unknown"; the command still runs.
  auto account = platform::account_name_for_user_id(client.uid);
  log_info(kLogTarget, "helper IPC command from client",
           {text_field("cmd", cmd), display_field("client_pid", client.pid),
            display_field("client_uid", client.uid),
            text_field("client_user", account ? *account : std::string("unknown"))});
}

asio::awaitable<std::string> start(const HelperCommand& command, const ClientIdentity& client,
                                   CommandContext& context) {
  // validate_start_request relies on its caller for this check.
  if (!command.zet_bin) co_return encode_start_failure("ziti_start requires zet_bin");
  auto profile = client_profile(context, client);
  // Jobs are named before the co_await: GCC 12 destroys lambda temporaries of a co_await twice.
  auto validate = [command, profile] { return validate_start_request(command, profile); };
  // Validation comes before the queue slot is taken, so a refused request never uses up a place.
  // The job owns copies of the command and profile.
  auto validated = co_await run_blocking(*context.runtime.blocking, std::move(validate));
  if (!validated.done())
    co_return encode_start_failure("start request validation task failed: " + validated.failure);
  // Two layers of failure: above, the job itself did not finish; here, it finished and refused the
  // request.
  if (!*validated.value) co_return encode_start_failure(validated.value->error().message());
  const TunnelStartRequest request = std::move(*validated.value).value();

  TunnelSupervisor& supervisor = *context.supervisor;
  // The slot counts requests waiting for the lifecycle lock. When none is free the client is told
  // at once instead of waiting.
  auto slot = supervisor.start_queue().try_acquire();
  if (!slot) {
    co_return encode_start_failure("Ziti lifecycle is temporarily saturated; " +
                                   std::to_string(kStartQueueSlots) +
                                   " start requests are already queued and this one was not queued");
  }
  auto lifecycle = co_await supervisor.lifecycle_lock().lock_for(context.timings.start_lifecycle_wait);
  // The wait is over, whether or not the lock was obtained, so the place goes to the next request
  // before the slow start begins.
  slot.reset();
  if (!lifecycle) {
    co_return encode_start_failure("Ziti lifecycle is temporarily busy; start request was not queued after " +
                                   std::to_string(context.timings.start_lifecycle_wait.count()) + "ms");
  }
  // Done under the lifecycle lock and before the start, so no other start or pause comes between
  // the two.
  if (auto previous = co_await supervisor.reset_stale_restart_backoff()) {
    log_info(kSupervisorLogTarget,
             "explicit disconnected-to-connected lifecycle; resetting stale restart backoff",
             {display_field("previous_restarts", *previous)});
  }
  auto started = co_await supervisor.start_tunnel(request);
  // Released on success and failure alike; encoding the reply needs no lock.
  lifecycle->unlock();
  if (!started) co_return encode_start_failure(started.error().message());
  co_return encode_supervisor_status(*started);
}

asio::awaitable<std::string> stop(CommandContext& context) {
  // Unlike pause, this handler takes no lifecycle lock itself. The status is collected even after
  // a failed stop, so the reply carries both the resulting state and the error.
  Status stopped = co_await context.supervisor->stop_tunnel_locked();
  auto status = co_await context.supervisor->collect_supervisor_status();
  co_return encode_status_acknowledgement(
      status, "command_ok", stopped ? std::nullopt : std::optional<std::string>(stopped.error().message()));
}

asio::awaitable<std::string> pause(CommandContext& context) {
  TunnelSupervisor& supervisor = *context.supervisor;
  std::optional<std::string> failure;
  {
    // Waits without a time limit, unlike start. The lock covers takeover, cleanup and the saved
    // recovery state as one step, and ends with this block, before the status is collected.
    auto lifecycle = co_await supervisor.lifecycle_lock().lock();
    PauseTakeover takeover = co_await supervisor.begin_pause();
    const std::vector<std::string> domains = takeover.dns_resolver_domains
                                                 ? *takeover.dns_resolver_domains
                                                 : context.dns->default_dns_resolver_domains();
    const std::string range = takeover.dns_ip_range.value_or(kDefaultDnsIpRange);
    ResolverMap plan = context.dns->build_resolver_plan(takeover.recorded_resolvers, domains, range);
    // Reads the takeover's own range, not the default filled in above, so an absent range yields
    // no address and the plan is asked instead.
    std::optional<std::string> tunnel_ip = range_address(takeover.dns_ip_range);
    if (!tunnel_ip) tunnel_ip = context.dns->tunnel_ip_from_resolver_state(plan);

    auto supervisor_ref = context.supervisor;
    // The job shares ownership of the supervisor and copies the plan, which is needed again below
    // if cleanup fails.
    auto cleanup_job = [supervisor_ref, plan, tunnel_ip] {
      return supervisor_ref->cleanup_stale_network_state(plan, tunnel_ip);
    };
    auto cleanup = co_await run_blocking(*context.runtime.blocking, std::move(cleanup_job));
    if (!cleanup.done()) {
      failure = "Windows cleanup task failed: " + cleanup.failure;
    } else if (!*cleanup.value) {
      failure = "pause remove_windows_resolvers failed: " + cleanup.value->error().message();
    }
    auto dns = context.dns;
    // After a failure the full plan is saved, so the record still names the resolvers left to
    // clean up. After success an empty map replaces it.
    ResolverMap recovery = failure ? plan : ResolverMap{};
    auto persist_job = [dns, recovery] {
      dns->persist_resolver_state(recovery);
      return true;
    };
    (void)co_await run_blocking(*context.runtime.blocking, std::move(persist_job));
    // Hands the plan back to the supervisor while the lock is still held, so the next lifecycle
    // operation finds it.
    if (failure) co_await supervisor.restore_resolver_plan(std::move(plan));
  }
  auto status = co_await supervisor.collect_supervisor_status();
  co_return encode_status_acknowledgement(status, "command_ok", failure);
}

asio::awaitable<std::string> stats(CommandContext& context) {
  TunnelStats stats;
  {
    // The probe is dropped at the end of this block. Holding it longer would delay a start or make
    // a parallel statistics request report busy.
    auto probe = context.supervisor->lifecycle_lock().try_lock();
    stats.lifecycle_busy = !probe.has_value();
  }
  TunnelStatsState state = co_await context.supervisor->stats_state();
  stats.services = std::move(state.services);
  stats.router_connected = state.router_connected;
  stats.network_enabled = state.network_enabled;
  stats.dns_healthy = state.dns_healthy;
  stats.dns_ready_flushed = state.dns_ready_flushed;
  // Without a usable address the byte counters keep their defaults and the rest of the statistics
  // is still sent.
  if (auto address = range_address(state.dns_ip_range)) {
    auto gate = context.counter_gate;
    // The gate lets one counter query run at a time. If it is not free within the wait, the reply
    // goes out without fresh counters.
    if (auto guard = co_await gate->lock_for(context.timings.counter_reader_wait)) {
      auto reader = context.counters;
      // The query keeps the gate until its blocking work has ended, also after the wait gave up.
      auto held = std::make_shared<AsyncMutex::Guard>(std::move(*guard));
      // The job owns the reader, address, guard and gate, because it may outlive this coroutine
      // once the query wait has passed.
      auto query = [reader, address = *address, held, gate] {
        auto result = reader->read_interface_counters(address);
        held->unlock();
        return result;
      };
      auto counters = co_await run_blocking(*context.runtime.blocking, std::move(query),
                                            context.timings.counter_query_wait);
      // A query that timed out and one that returned an error are treated alike: neither fails the
      // command.
      if (counters.done() && *counters.value) {
        stats.tx_bytes = (*counters.value)->tx_bytes;
        stats.rx_bytes = (*counters.value)->rx_bytes;
      }
    }
  }
  co_return encode_tunnel_stats(stats);
}

asio::awaitable<std::string> reset_identity(const HelperCommand& command, const ClientIdentity& client,
                                            CommandContext& context) {
  // The profile ties the reset to the connected user, as in start. The status is read afterwards,
  // so it shows the state the reset left behind.
  Status reset = co_await reset_identity_artifacts(
      command, *context.supervisor, client_profile(context, client), *context.runtime.blocking);
  auto status = co_await context.supervisor->collect_supervisor_status();
  co_return encode_status_acknowledgement(
      status, "identity_reset", reset ? std::nullopt : std::optional<std::string>(reset.error().message()));
}

}  // namespace

// The command is taken by value because the handlers hold references to it across suspensions; the
// shared pointer likewise keeps the context alive until the reply is built.
asio::awaitable<CommandOutcome> execute_helper_command(HelperCommand command, ClientIdentity client,
                                                       std::shared_ptr<CommandContext> context) {
  // Replies are built in a local first: a co_await inside a braced initialiser is miscompiled by
  // GCC 12 (the temporary is destroyed twice).
  const std::string& cmd = command.cmd;
  CommandOutcome outcome;
  if (cmd == "ziti_start") {
    outcome.reply = co_await start(command, client, *context);
  } else if (cmd == "ziti_stop") {
    log_client_command(cmd, client);
    outcome.reply = co_await stop(*context);
  } else if (cmd == "ziti_pause") {
    outcome.reply = co_await pause(*context);
  } else if (cmd == "ziti_status") {
    SupervisorStatus status = co_await context->supervisor->collect_supervisor_status();
    outcome.reply = encode_supervisor_status(status);
  } else if (cmd == "ziti_stats") {
    outcome.reply = co_await stats(*context);
  } else if (cmd == "ziti_reset_identity") {
    log_client_command(cmd, client);
    outcome.reply = co_await reset_identity(command, client, *context);
  } else if (cmd == "ziti_network_changed") {
    co_await context->supervisor->discard_readiness_evidence();
    outcome.reply = encode_success_flag();
  } else if (cmd == "shutdown") {
    log_client_command(cmd, client);
    outcome.reply = shutdown_reply_text(
        encode_helper_reply(HelperReply{.status = "shutdown", .helper_pid = context->helper_pid}));
    // Only a flag: the session writes the reply first and then sets the stop signal, so the client
    // can get its answer before the helper stops.
    outcome.shutdown = true;
  } else if (cmd == "status") {
    // This and "stats" below give fixed answers without asking the supervisor, unlike their
    // "ziti_" counterparts.
    outcome.reply = encode_helper_reply(HelperReply{.status = "idle", .helper_pid = context->helper_pid});
  } else if (cmd == "stats") {
    outcome.reply = "{}";
  } else {
    // An unknown name is answered, not treated as a broken connection, so the session can go on to
    // its next request.
    outcome.reply = encode_error_reply("unknown helper command: " + cmd);
  }
  co_return outcome;
}

}  // namespace corvane::helper
