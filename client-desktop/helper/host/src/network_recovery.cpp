#include "helper_host/network_recovery.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper_dns/helper_dns_policy.h"
#include "supervisor/network_cleanup.h"
#include "supervisor/orphan_cleanup.h"
#include "supervisor/powershell_runner.h"
#include "supervisor/tunnel_dns.h"

namespace corvane::helper {

namespace {

// The rule removal and cache flush of the DNS policy, as the stale network clean-up calls them.
// A recovery never starts a tunnel, so it never starts a DNS verifier either.
class RecoveryDnsOperations final : public TunnelDnsOperations {
 public:
  explicit RecoveryDnsOperations(dns::HelperDnsPolicy& policy) : policy_(policy) {}
  Status apply_windows_resolvers(const ResolverMap& previous, const ResolverMap& desired) override {
    return policy_.apply_windows_resolvers(previous, desired);
  }
  Status remove_native_nrpt_rules(const std::vector<std::string>&, const std::vector<std::string>& namespaces) override {
    auto removed = policy_.remove_native_nrpt_rules(false, namespaces);
    if (!removed) return removed.error();
    return {};
  }
  void flush_resolver_cache() override { policy_.flush_resolver_cache(); }
  void spawn_dns_verifier(std::shared_ptr<ZitiSupervisor>, DnsVerifierStart) override {}

 private:
  dns::HelperDnsPolicy& policy_;
};

}  // namespace

Status recover_helper_network_state() {
  // The policy's stale-network step needs operations over the policy itself.
  auto operations = std::make_shared<std::unique_ptr<RecoveryDnsOperations>>();
  dns::HelperDnsConfig config;
  config.powershell = [](std::string_view script) { return run_powershell_bounded(script); };
  config.cleanup_orphan_processes = [] { return cleanup_orphan_zet_processes(std::nullopt); };
  config.cleanup_stale_network_state = [operations](const std::vector<std::string>& domains,
                                                    const std::optional<std::string>& tunnel_ip) {
    return cleanup_stale_network_state(**operations, domains, true, tunnel_ip);
  };
  dns::HelperDnsPolicy policy(std::move(config));
  *operations = std::make_unique<RecoveryDnsOperations>(policy);
  Status result = policy.load_resolver_recovery_state();
  operations->reset();
  return result;
}

}  // namespace corvane::helper
