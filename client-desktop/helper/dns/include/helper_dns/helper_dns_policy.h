// The helper's DNS policy: the DnsPolicy the daemon and the control-pipe server call, and the
// operations the tunnel supervisor uses (the journaled plan change, rule removal, the resolver
// cache flush and the repair context of the DNS verification).
//
// The supervisor's own services that the boot recovery needs (the orphan process clean-up and
// the stale network clean-up) and the bounded PowerShell runner are handed in, so this
// component does not depend on the supervisor.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper_contracts/dns_policy.h"
#include "helper_dns/network_tasks.h"
#include "helper_dns/nrpt_cmdlets.h"
#include "helper_dns/resolver_journal.h"
#include "helper_dns/resolver_plan.h"

namespace corvane::helper::dns {

struct HelperDnsConfig {
  std::filesystem::path journal_path;  // empty: resolvers.json in the helper's data folder
  std::vector<std::string> default_domains = default_dns_resolver_domains();
  PowerShellRunner powershell;
  std::function<Status()> cleanup_orphan_processes;
  std::function<Status(const std::vector<std::string>& domains, const std::optional<std::string>& tunnel_ip)>
      cleanup_stale_network_state;
};

class HelperDnsPolicy final : public DnsPolicy {
 public:
  explicit HelperDnsPolicy(HelperDnsConfig config);

  // DnsPolicy
  std::vector<std::string> default_dns_resolver_domains() const override;
  ResolverMap build_resolver_plan(const ResolverMap& installed, const std::vector<std::string>& domains,
                                  std::string_view dns_ip_range) const override;
  std::optional<std::string> tunnel_ip_from_resolver_state(const ResolverMap& resolvers) const override;
  void persist_resolver_state(const ResolverMap& resolvers) override;
  Status load_resolver_recovery_state() override;

  // Blocking. The journaled plan change (resolver_journal.h).
  Status apply_windows_resolvers(const ResolverMap& installed, const ResolverMap& desired);
  // Blocking. Removes the helper's own rules: every one with `all_owned`, else those of the
  // dotted suffixes.
  Result<std::size_t> remove_native_nrpt_rules(bool all_owned,
                                               const std::vector<std::string>& dotted_suffixes);
  // Blocking. The resolver cache flush.
  void flush_resolver_cache();

  ResolverJournalContext journal_context() const;
  RepairContext repair_context() const;
  const std::filesystem::path& journal_path() const { return config_.journal_path; }

 private:
  HelperDnsConfig config_;
};

}  // namespace corvane::helper::dns
