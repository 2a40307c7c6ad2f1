/*
 * Binds the DNS functions of this subsystem to one configuration. The methods mostly forward to
 * free functions of the same name, and plan changes and recovery get a context built afresh for
 * each call. That context carries the journal path, the default domains, the rule installer and
 * remover and the clean-up hooks, so the functions themselves hold no link to the policy.
 */
#include "helper_dns/helper_dns_policy.h"

#include "helper_contracts/helper_paths.h"
#include "helper_dns/nrpt_rules.h"
#include "platform/system_resolver.h"

namespace corvane::helper::dns {

HelperDnsPolicy::HelperDnsPolicy(HelperDnsConfig config) : config_(std::move(config)) {
  // The default path is filled in once here, so every later use of the journal sees the same file.
  if (config_.journal_path.empty())
    config_.journal_path = helper_data_dir() / std::string(kResolverJournalName);
}

std::vector<std::string> HelperDnsPolicy::default_dns_resolver_domains() const {
  return config_.default_domains;
}

ResolverMap HelperDnsPolicy::build_resolver_plan(const ResolverMap& installed,
                                                 const std::vector<std::string>& domains,
                                                 std::string_view dns_ip_range) const {
  // The dns:: qualifier is required: the member of the same name hides the free function.
  return dns::build_resolver_plan(installed, domains, dns_ip_range);
}

std::optional<std::string> HelperDnsPolicy::tunnel_ip_from_resolver_state(
    const ResolverMap& resolvers) const {
  return dns::tunnel_ip_from_resolver_state(resolvers);
}

void HelperDnsPolicy::persist_resolver_state(const ResolverMap& resolvers) {
  dns::persist_resolver_state(config_.journal_path, resolvers);
}

Status HelperDnsPolicy::load_resolver_recovery_state() {
  return dns::load_resolver_recovery_state(journal_context());
}

Status HelperDnsPolicy::apply_windows_resolvers(const ResolverMap& installed, const ResolverMap& desired) {
  // The journaled change is built from the caller's two plans; the policy keeps no copy of what is
  // installed.
  return dns::apply_windows_resolvers(journal_context(), installed, desired);
}

Result<std::size_t> HelperDnsPolicy::remove_native_nrpt_rules(
    bool all_owned, const std::vector<std::string>& dotted_suffixes) {
  return dns::remove_native_nrpt_rules(all_owned, dotted_suffixes);
}

void HelperDnsPolicy::flush_resolver_cache() {
  platform::flush_resolver_cache();
}

ResolverJournalContext HelperDnsPolicy::journal_context() const {
  ResolverJournalContext context;
  context.journal_path = config_.journal_path;
  context.default_domains = config_.default_domains;
  // The runner is captured by value, so the installer stays usable after the policy object is
  // gone.
  context.installer = [powershell = config_.powershell](const std::string& suffix,
                                                        const std::string& server) {
    return install_native_nrpt_rule(powershell, suffix, server);
  };
  context.remover = [](const std::vector<std::string>& dotted) {
    // Passing false limits the removal to the given suffixes, so a plan change cannot sweep away
    // all of the helper's rules.
    return dns::remove_native_nrpt_rules(false, dotted);
  };
  context.flush_resolver_cache = [] { platform::flush_resolver_cache(); };
  context.cleanup_orphan_processes = config_.cleanup_orphan_processes;
  context.cleanup_stale_network_state = config_.cleanup_stale_network_state;
  return context;
}

// Holds no rule installer, unlike the journal context: reinstall_nrpt_rules() builds its own from
// the PowerShell runner stored here.
RepairContext HelperDnsPolicy::repair_context() const {
  RepairContext context;
  context.powershell = config_.powershell;
  context.remover = [](const std::vector<std::string>& dotted) {
    return dns::remove_native_nrpt_rules(false, dotted);
  };
  context.flush_resolver_cache = [] { platform::flush_resolver_cache(); };
  return context;
}

}  // namespace corvane::helper::dns
