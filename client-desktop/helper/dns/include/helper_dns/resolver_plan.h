// The resolver plan: which DNS server answers for each managed DNS suffix while the tunnel
// runs. Every entry is one name-resolution policy rule on the machine. Keys and values are kept
// exactly as given (byte-wise order, no trimming or case folding).
//
// The plan change installs every desired entry in key order and removes the stale ones; when a
// step fails it rolls back towards the previous plan and says whether that was complete.
// Blocking (registry, child processes); callers run plan changes on the blocking pool, one at a
// time, under the supervisor's lifecycle lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "helper_contracts/helper_records.h"
#include "supervisor/tunnel_dns.h"  // merge_resolver_states

namespace corvane::helper::dns {

using ResolverPlan = ResolverMap;

// Installs one rule (suffix, server): the registry writer or the command installer.
using NrptInstaller = std::function<Status(const std::string& suffix, const std::string& server)>;
// Removes the rules whose namespace matches one of the dotted suffixes (".example.com"); the
// number removed or the error text.
using NrptRemover = std::function<Result<std::size_t>(const std::vector<std::string>& dotted_suffixes)>;

// The managed DNS suffix of the deployment (the build setting CORVANE_DEFAULT_MANAGED_DOMAIN).
std::string_view built_in_managed_domain();

// The tunnel DNS range when none is known.
inline constexpr std::string_view kDefaultTunnelDnsRange = "100.64.10.1/24";

// One entry: built_in_managed_domain().
std::vector<std::string> default_dns_resolver_domains();

// "." + suffix.
std::string dotted_suffix(std::string_view suffix);

// A copy of `recorded` when it is not empty; otherwise every domain mapped to the server derived
// from `dns_ip_range`, or an empty plan when none derives.
ResolverPlan build_resolver_plan(const ResolverPlan& recorded, const std::vector<std::string>& domains,
                                 std::string_view dns_ip_range);

// The first server (key order) that is a strict IPv4 address with a fourth number above 0, that
// number lowered by one.
std::optional<std::string> tunnel_ip_from_resolver_state(const ResolverPlan& plan);

// Installs every desired entry in key order, then removes the previous suffixes the desired plan
// lacks; on failure rolls back ("...; previous NRPT plan restored" or "...; NRPT rollback
// incomplete: ...").
Status apply_nrpt_plan_with_rollback(const ResolverPlan& previous, const ResolverPlan& desired,
                                     const NrptInstaller& installer, const NrptRemover& remover);

// Puts the previous plan back for the touched suffixes (last first), removing the ones it did
// not hold, and with `restore_stale` also reinstalls the previous suffixes not touched. Every
// step runs; the failures joined by "; ".
Status rollback_nrpt_changes(const ResolverPlan& previous, const std::vector<std::string>& touched,
                             bool restore_stale, const NrptInstaller& installer, const NrptRemover& remover);

}  // namespace corvane::helper::dns
