/*
 * Connects the DNS verifier and the resolver policy to the Ziti supervisor. An adapter exposes the
 * supervisor's state and locks to the verifier, and SupervisorDnsOperations passes the
 * supervisor's DNS requests on to the shared policy. make_helper_dns builds the whole set, in
 * which the policy's cleanup callback needs the operations object that is itself built from the
 * policy. A shared slot filled in last resolves that circle.
 */
#include "helper_dns/supervisor_dns.h"

#include "helper_dns/nrpt_rules.h"
#include "platform/system_resolver.h"
#include "supervisor/network_cleanup.h"
#include "supervisor/orphan_cleanup.h"
#include "supervisor/powershell_runner.h"

namespace corvane::helper::dns {

namespace {

// Shares ownership of the supervisor, so its state outlives a verifier that is still running. The
// accessors take no lock themselves; the mutexes are handed out for the user of this host to hold
// around them.
class SupervisorVerifierHost final : public DnsVerifierHost {
 public:
  explicit SupervisorVerifierHost(std::shared_ptr<ZitiSupervisor> supervisor)
      : supervisor_(std::move(supervisor)) {}

  AsyncMutex& state_lock() override { return supervisor_->state_lock(); }
  AsyncMutex& lifecycle_lock() override { return supervisor_->lifecycle_lock(); }
  // Returns a copy, so the values do not follow later state changes. The fields are filled by
  // position, so their order must match the declaration of VerifierLifecycle.
  VerifierLifecycle lifecycle() const override {
    const auto& s = supervisor_->state();
    return {s.desired_running,
            s.network_enabled,
            s.pid,
            s.lifecycle_generation,
            s.dns_verification_in_flight,
            s.dns_verification_generation};
  }
  std::optional<std::string> first_intercepted_host() const override {
    const auto& hosts = supervisor_->state().intercepted_hostnames;
    // An empty set gives nullopt, since dereferencing begin() would then be undefined.
    if (hosts.empty()) return std::nullopt;
    return *hosts.begin();
  }
  ResolverPlan resolver_plan() const override { return supervisor_->state().resolvers; }
  bool dns_ready_flushed() const override { return supervisor_->state().dns_ready_flushed; }
  void set_dns_ready_flushed(bool value) override { supervisor_->state().dns_ready_flushed = value; }
  void set_last_error(std::optional<std::string> text) override {
    supervisor_->state().last_error = std::move(text);
  }
  void set_dns_verification_conclusive(bool value) override {
    supervisor_->state().dns_verification_completed = value;
  }
  void end_dns_verification(std::uint64_t verifier_id, std::optional<std::uint64_t> finished_at) override {
    auto& s = supervisor_->state();
    // A verifier that has been superseded must not end its successor's run. If verifier 4 finishes
    // while the generation is already 5, the call changes nothing.
    if (s.dns_verification_generation != verifier_id) return;
    s.dns_verification_in_flight = false;
    // Without a finish time the flag is still cleared, but the time of the last verification keeps
    // its old value.
    if (finished_at) s.last_dns_verification = *finished_at;
  }

 private:
  std::shared_ptr<ZitiSupervisor> supervisor_;
};

}  // namespace

std::shared_ptr<DnsVerifierHost> supervisor_verifier_host(std::shared_ptr<ZitiSupervisor> supervisor) {
  return std::make_shared<SupervisorVerifierHost>(std::move(supervisor));
}

// The services are built from the members because the parameters have been moved from by then.
// This needs runtime_ and policy_ to be declared before verifier_services_, as members are
// initialised in declaration order.
SupervisorDnsOperations::SupervisorDnsOperations(HelperRuntime runtime,
                                                 std::shared_ptr<HelperDnsPolicy> policy)
    : runtime_(std::move(runtime)),
      policy_(std::move(policy)),
      verifier_services_(std::make_shared<DnsVerifierServices>(
          DnsVerifierServices::standard(*runtime_.blocking, policy_->repair_context()))) {}

Status SupervisorDnsOperations::apply_windows_resolvers(const ResolverMap& previous,
                                                        const ResolverMap& desired) {
  return policy_->apply_windows_resolvers(previous, desired);
}

// The prefixes boil down to one flag: an exact match with the owner marker selects all owned
// rules, and other prefixes have no effect. The count of removed rules is dropped, so callers
// learn only of success or failure.
Status SupervisorDnsOperations::remove_native_nrpt_rules(const std::vector<std::string>& prefixes,
                                                         const std::vector<std::string>& namespaces) {
  bool all_owned = false;
  for (const auto& prefix : prefixes) all_owned = all_owned || prefix == kNrptOwnerMarker;
  auto removed = policy_->remove_native_nrpt_rules(all_owned, namespaces);
  if (!removed) return std::move(removed).error();
  return {};
}

void SupervisorDnsOperations::flush_resolver_cache() {
  policy_->flush_resolver_cache();
}

// Repackages the start request, wrapping the supervisor in a new host object. The verifier
// services are shared between runs.
void SupervisorDnsOperations::spawn_dns_verifier(std::shared_ptr<ZitiSupervisor> supervisor,
                                                 DnsVerifierStart start) {
  DnsVerifierArgs args;
  args.state = supervisor_verifier_host(std::move(supervisor));
  args.pid = start.pid;
  args.lifecycle_generation = start.lifecycle_generation;
  args.dns_verifier_id = start.verification_generation;
  args.tunnel_dns_server = std::move(start.dns_server);
  args.dns_ip_range = std::move(start.dns_ip_range);
  // The dns:: qualifier is needed because the member function of the same name would otherwise
  // hide the free one.
  dns::spawn_dns_verifier(runtime_.io, std::move(args), verifier_services_);
}

HelperDns make_helper_dns(const HelperRuntime& runtime) {
  HelperDns wiring;
  // Starts out as an empty slot that the cleanup callback captures. It holds a weak pointer
  // because a strong one would close an ownership loop from policy to callback to operations and
  // back to policy, and none of them would ever be freed.
  auto operations = std::make_shared<std::weak_ptr<SupervisorDnsOperations>>();
  HelperDnsConfig config;
  config.powershell = [](std::string_view script) { return run_powershell_bounded(script); };
  config.cleanup_orphan_processes = [] { return cleanup_orphan_zet_processes(std::nullopt); };
  config.cleanup_stale_network_state = [operations](const std::vector<std::string>& domains,
                                                    const std::optional<std::string>& tunnel_ip) -> Status {
    // Fails if the slot has not been filled yet or the operations object is gone. A successful
    // lock keeps that object alive for the whole cleanup.
    auto ops = operations->lock();
    if (!ops) return Error("DNS operations are gone");
    return helper::cleanup_stale_network_state(*ops, domains, true, tunnel_ip);
  };
  wiring.policy = std::make_shared<HelperDnsPolicy>(std::move(config));
  // Must follow the policy, which it takes as an argument. The slot is filled straight afterwards,
  // and until then the cleanup callback returns an error.
  wiring.operations = std::make_shared<SupervisorDnsOperations>(runtime, wiring.policy);
  *operations = wiring.operations;
  wiring.counters = std::make_shared<TunnelInterfaceCounterReader>();
  return wiring;
}

}  // namespace corvane::helper::dns
