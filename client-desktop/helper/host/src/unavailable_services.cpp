/*
 * Supplies implementations of the helper's service interfaces for features that are unavailable:
 * they refuse work, report nothing, or succeed where there is nothing to undo.
 * make_helper_services joins the DNS and counter ones to a ZitiSupervisor, while
 * UnavailableTunnelSupervisor is handed out by its own factory. Failures come back as results or
 * log lines, so callers keep their normal control flow.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/logging.h"
#include "helper_host/helper_services.h"
#include "supervisor/ziti_supervisor.h"

namespace corvane::helper {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_helper";

// Starting a tunnel fails with kSupervisorUnavailable while stopping one succeeds, so a shutdown
// path is not turned into an error by a tunnel that never ran.
class UnavailableTunnelSupervisor : public TunnelSupervisor {
 public:
  AsyncMutex& lifecycle_lock() override { return lifecycle_; }
  PermitCounter& start_queue() override { return start_queue_; }
  asio::awaitable<std::optional<std::uint32_t>> reset_stale_restart_backoff() override {
    co_return std::nullopt;
  }
  asio::awaitable<Result<SupervisorStatus>> start_tunnel(const TunnelStartRequest&) override {
    co_return Error(kSupervisorUnavailable);
  }
  asio::awaitable<Status> stop_tunnel_locked() override {
    // Waits for whoever holds the lifecycle lock before reporting success.
    auto guard = co_await lifecycle_.lock();
    co_return Status{};  // nothing was started, nothing of ours is running
  }
  asio::awaitable<SupervisorStatus> collect_supervisor_status() override {
    SupervisorStatus status;
    status.last_error = kSupervisorUnavailable;
    // Only looks at the lock and does not take it, so a status request is answered even while a
    // lifecycle operation runs.
    status.lifecycle_busy = lifecycle_.is_locked();
    co_return status;
  }
  asio::awaitable<PauseTakeover> begin_pause() override { co_return PauseTakeover{}; }
  asio::awaitable<void> restore_resolver_plan(ResolverMap) override { co_return; }
  Status cleanup_stale_network_state(const ResolverMap&, const std::optional<std::string>&) override {
    return Error(kSupervisorUnavailable);
  }
  asio::awaitable<void> discard_readiness_evidence() override { co_return; }
  asio::awaitable<TunnelStatsState> stats_state() override { co_return TunnelStatsState{}; }

 private:
  AsyncMutex lifecycle_;
  PermitCounter start_queue_{2};
};

class UnavailableDnsPolicy : public DnsPolicy {
 public:
  std::vector<std::string> default_dns_resolver_domains() const override { return {}; }
  // Returns the installed map unchanged and ignores the domains and the address. An empty map
  // therefore gives an empty plan, which is the one kind apply_windows_resolvers accepts.
  ResolverMap build_resolver_plan(const ResolverMap& installed, const std::vector<std::string>&,
                                  std::string_view) const override {
    return installed;
  }
  std::optional<std::string> tunnel_ip_from_resolver_state(const ResolverMap&) const override {
    return std::nullopt;
  }
  void persist_resolver_state(const ResolverMap&) override {
    // The method returns nothing, so this log line is the only sign that the state was not saved.
    log_warn(kLogTarget, "resolver recovery state not persisted: DNS policy unavailable");
  }
  // Returns success after the warning, so a caller that treats a recovery error as fatal can go
  // on.
  Status load_resolver_recovery_state() override {
    log_warn(
        kLogTarget,
        "resolver recovery skipped: DNS policy unavailable; this build installs no name-resolution rules");
    return {};
  }
};

// Until the name-resolution policy code is built in: no rule is ever installed (an installation
// that would add one is refused), so there is none to remove; the cache flush is a no-op and the
// DNS verifier ends at once, giving its in-flight mark back.
class UnavailableTunnelDns : public TunnelDnsOperations {
 public:
  // Only the desired map decides: an empty one succeeds whatever is installed, one with a single
  // entry is refused.
  Status apply_windows_resolvers(const ResolverMap&, const ResolverMap& desired) override {
    if (desired.empty()) return {};
    return Error("name-resolution policy unavailable");
  }
  Status remove_native_nrpt_rules(const std::vector<std::string>&, const std::vector<std::string>&) override {
    return {};
  }
  void flush_resolver_cache() override {}
  void spawn_dns_verifier(std::shared_ptr<ZitiSupervisor> supervisor, DnsVerifierStart start) override {
    // Fetched in its own statement because the next call moves supervisor away, and the order in
    // which call arguments are evaluated is not fixed.
    auto executor = supervisor->dependencies().runtime.io;
    asio::co_spawn(executor, end_verification(std::move(supervisor), start.verification_generation), asio::detached);
  }

 private:
  // Takes the shared pointer by value, so the coroutine keeps the supervisor alive until it has
  // finished, although it is spawned detached.
  static asio::awaitable<void> end_verification(std::shared_ptr<ZitiSupervisor> supervisor, Generation generation) {
    auto guard = co_await supervisor->state_lock().lock();
    // Only the current generation may clear the mark. If verification 4 gets the lock after 5 has
    // begun, the numbers differ and the mark of 5 stays set.
    if (supervisor->state().dns_verification_generation == generation)
      supervisor->state().dns_verification_in_flight = false;
  }
};

class UnavailableCounterReader : public InterfaceCounterReader {
 public:
  Result<InterfaceCounters> read_interface_counters(std::string_view) override {
    return Error("Windows interface counters unavailable");
  }
};

}  // namespace

std::shared_ptr<TunnelSupervisor> make_unavailable_tunnel_supervisor() {
  return std::make_shared<UnavailableTunnelSupervisor>();
}
std::shared_ptr<DnsPolicy> make_unavailable_dns_policy() {
  return std::make_shared<UnavailableDnsPolicy>();
}
std::shared_ptr<InterfaceCounterReader> make_unavailable_counter_reader() {
  return std::make_shared<UnavailableCounterReader>();
}

HelperServices make_helper_services(const HelperRuntime& runtime) {
  // One policy object goes to both the supervisor and the returned services, so they work with the
  // same instance.
  auto dns = make_unavailable_dns_policy();
  SupervisorDependencies deps{.runtime = runtime,
                              .dns_policy = dns,
                              .dns = std::make_shared<UnavailableTunnelDns>(),
                              .observers = tunnel_observers(),
                              .timings = {},
                              .terminate_tracked = {}};
  return HelperServices{ZitiSupervisor::create(std::move(deps)), dns, make_unavailable_counter_reader()};
}

}  // namespace corvane::helper
