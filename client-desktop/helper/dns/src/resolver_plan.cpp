/*
 * Computes which DNS suffix should point to which server and moves the installed rules from one
 * such plan to another. New rules are installed before stale ones are removed, and any failure
 * triggers a rollback towards the previous plan. The installer and remover are passed in, so
 * nothing here touches the system directly. Plans hold suffixes without the leading dot, while the
 * remover receives them with it.
 */
#include "helper_dns/resolver_plan.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "helper_dns/address_text.h"

namespace corvane::helper::dns {

namespace {

Status remove_nrpt_rules_for_suffixes(const NrptRemover& remover, const std::vector<std::string>& dotted) {
  auto removed = remover(dotted);
  if (!removed) return Error(fmt::format("remove stale NRPT rules: {}", removed.error().message()));
  return {};
}

// The result is an error in both cases, because the requested plan did not take effect. The text
// tells whether the previous plan is back in place.
Status rollback_outcome(const std::string& failure, const Status& rollback) {
  if (rollback) return Error(fmt::format("{}; previous NRPT plan restored", failure));
  return Error(fmt::format("{}; NRPT rollback incomplete: {}", failure, rollback.error().message()));
}

}  // namespace

std::string_view built_in_managed_domain() {
  return CORVANE_DEFAULT_MANAGED_DOMAIN;
}

std::vector<std::string> default_dns_resolver_domains() {
  return {std::string(built_in_managed_domain())};
}

std::string dotted_suffix(std::string_view suffix) {
  return "." + std::string(suffix);
}

// A recorded plan wins outright, and the domains and range are then ignored. Without one, all
// domains get the single server derived from the range; if none can be derived, the plan is empty.
ResolverPlan build_resolver_plan(const ResolverPlan& recorded, const std::vector<std::string>& domains,
                                 std::string_view dns_ip_range) {
  if (!recorded.empty()) return recorded;
  const auto server = derive_tunnel_dns_server(dns_ip_range);
  ResolverPlan plan;
  if (!server) return plan;
  for (const auto& domain : domains) plan[domain] = *server;
  return plan;
}

std::optional<std::string> tunnel_ip_from_resolver_state(const ResolverPlan& plan) {
  for (const auto& [suffix, server] : plan) {
    const auto address = parse_ipv4_strict(server);
    if (!address || (*address & 0xff) == 0) continue;
    return format_ipv4(*address - 1);
  }
  return std::nullopt;
}

// Going from {a, c} to {a, b} installs a and b, then removes .c. If b fails, b is removed and a
// gets its old server back, while c was never touched.
Status apply_nrpt_plan_with_rollback(const ResolverPlan& previous, const ResolverPlan& desired,
                                     const NrptInstaller& installer, const NrptRemover& remover) {
  std::vector<std::string> touched;
  for (const auto& [suffix, server] : desired) {
    // Recorded before the install is tried, so a rule that failed halfway is undone as well.
    touched.push_back(suffix);
    if (auto installed = installer(suffix, server); !installed) {
      return rollback_outcome(installed.error().message(),
                              rollback_nrpt_changes(previous, touched, false, installer, remover));
    }
  }
  std::vector<std::string> stale;
  for (const auto& [suffix, server] : previous) {
    if (!desired.contains(suffix)) stale.push_back(dotted_suffix(suffix));
  }
  if (stale.empty()) return {};
  if (auto removed = remove_nrpt_rules_for_suffixes(remover, stale); !removed) {
    // The failed removal may already have deleted some stale rules, so the rollback covers all
    // desired suffixes and also reinstalls the stale ones.
    std::vector<std::string> all;
    for (const auto& [suffix, server] : desired) all.push_back(suffix);
    return rollback_outcome(removed.error().message(),
                            rollback_nrpt_changes(previous, all, true, installer, remover));
  }
  return {};
}

// Carries on after an error and joins the messages, so one failed restore does not keep the others
// from being tried.
Status rollback_nrpt_changes(const ResolverPlan& previous, const std::vector<std::string>& touched,
                             bool restore_stale, const NrptInstaller& installer, const NrptRemover& remover) {
  std::vector<std::string> errors;
  std::vector<std::string> removals;
  // Works backwards through the touched suffixes. Those with a previous server are reinstalled,
  // and those without one are gathered for a single removal call.
  for (auto it = touched.rbegin(); it != touched.rend(); ++it) {
    const auto found = previous.find(*it);
    if (found == previous.end()) {
      removals.push_back(dotted_suffix(*it));
      continue;
    }
    if (auto restored = installer(found->first, found->second); !restored)
      errors.push_back(fmt::format("restore .{}: {}", found->first, restored.error().message()));
  }
  if (!removals.empty()) {
    if (auto removed = remove_nrpt_rules_for_suffixes(remover, removals); !removed)
      errors.push_back(fmt::format("remove newly added rules: {}", removed.error().message()));
  }
  if (restore_stale) {
    for (const auto& [suffix, server] : previous) {
      // Touched suffixes found in the previous plan were already handled by the loop above, so
      // only the remaining ones are reinstalled.
      if (std::find(touched.begin(), touched.end(), suffix) != touched.end()) continue;
      if (auto restored = installer(suffix, server); !restored)
        errors.push_back(fmt::format("restore stale .{}: {}", suffix, restored.error().message()));
    }
  }
  if (errors.empty()) return {};
  return Error(fmt::format("{}", fmt::join(errors, "; ")));
}

}  // namespace corvane::helper::dns
