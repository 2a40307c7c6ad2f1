// The DNS subsystem wired into the helper: the DnsPolicy the daemon and the control pipe call,
// and the TunnelDnsOperations the tunnel supervisor calls (the journaled plan change, removal of
// the helper's own rules, the resolver cache flush and the system DNS verification run over the
// supervisor's state).
//
//   auto dns = make_helper_dns(runtime);
//   deps.dns_policy = dns.policy;   deps.dns = dns.operations;   // SupervisorDependencies
//   services.dns = dns.policy;  services.counters = dns.counters;  // HelperServices
#pragma once

#include <memory>

#include "helper_contracts/blocking_work.h"
#include "helper_dns/dns_verifier.h"
#include "helper_dns/helper_dns_policy.h"
#include "helper_dns/interface_counters.h"
#include "supervisor/tunnel_dns.h"
#include "supervisor/ziti_supervisor.h"

namespace corvane::helper::dns {

class SupervisorDnsOperations final : public TunnelDnsOperations {
 public:
  SupervisorDnsOperations(HelperRuntime runtime, std::shared_ptr<HelperDnsPolicy> policy);

  Status apply_windows_resolvers(const ResolverMap& previous, const ResolverMap& desired) override;
  // The helper's own rules only: every one when `prefixes` names a marker, else those whose
  // namespace matches one of `namespaces`.
  Status remove_native_nrpt_rules(const std::vector<std::string>& prefixes,
                                  const std::vector<std::string>& namespaces) override;
  void flush_resolver_cache() override;
  void spawn_dns_verifier(std::shared_ptr<ZitiSupervisor> supervisor, DnsVerifierStart start) override;

  // Tests shorten the verification's timings and replace its probe or repairs.
  DnsVerifierServices& verifier_services() { return *verifier_services_; }

 private:
  HelperRuntime runtime_;
  std::shared_ptr<HelperDnsPolicy> policy_;
  std::shared_ptr<DnsVerifierServices> verifier_services_;
};

// The supervisor's state as the verification sees it.
std::shared_ptr<DnsVerifierHost> supervisor_verifier_host(std::shared_ptr<ZitiSupervisor> supervisor);

struct HelperDns {
  std::shared_ptr<HelperDnsPolicy> policy;
  std::shared_ptr<SupervisorDnsOperations> operations;
  std::shared_ptr<InterfaceCounterReader> counters;  // HelperServices::counters
};

// The production wiring: the bounded PowerShell runner, the orphan process clean-up and the
// supervisor's stale network clean-up (with the stale adapter clean-up) for the boot recovery.
HelperDns make_helper_dns(const HelperRuntime& runtime);

}  // namespace corvane::helper::dns
