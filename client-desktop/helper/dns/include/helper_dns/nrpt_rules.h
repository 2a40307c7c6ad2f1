// The helper's name-resolution policy (NRPT) rules, written straight into the local policy key
// of the registry and proven by reading them back; when that cannot be proven (bad parameters, a
// Group Policy rule for the namespace, a registry failure, a failed read-back) the same rule is
// installed with the PowerShell cmdlets instead (nrpt_cmdlets.h).
//
// A rule's subkey is a braced name-based UUID derived from SHA-256 of "Corvane-Ziti-v1:" and the
// suffix, so a reinstall replaces the earlier rule. Its values, in this order: `Name`
// (".suffix"), `GenericDNSServers`, `ConfigOptions` 8, `Version` 2, `DisplayName`
// ("Corvane-Ziti-suffix"), `Comment`, `IPSECCARestriction` (empty).
//
// Removal deletes only the helper's own rules (`DisplayName` or `Comment` starting with the
// owner marker): a rule another program or an administrator made for the same namespace is
// never touched, because nothing could bring it back.
//
// Blocking (registry, PowerShell); run on the blocking pool, one change at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "helper_dns/nrpt_cmdlets.h"
#include "platform/registry.h"
#include "supervisor/tunnel_dns.h"

namespace corvane::helper::dns {

// "Corvane-Ziti-", the start of every helper rule's display name.
inline constexpr std::string_view kNrptOwnerMarker = kNrptRulePrefix;
inline constexpr std::string_view kNrptRuleComment = "Corvane Zuro managed Ziti DNS";

// "{xxxxxxxx-xxxx-5xxx-yxxx-xxxxxxxxxxxx}" from SHA-256 of "Corvane-Ziti-v1:" + suffix.
std::string nrpt_rule_key_name(std::string_view suffix);

// The local policy root, created when missing ("open/create NRPT root: {}").
Result<platform::RegistryKey> open_nrpt_root();

// Writes the rule, proves it by reading it back, and falls back to the cmdlets when any of that
// fails ("native NRPT install failed ({native}); {cmdlets}" when both fail).
Status install_native_nrpt_rule(const PowerShellRunner& powershell, const std::string& suffix,
                                const std::string& server);

// The rule of `suffix` is present in the local policy with exactly `server` and a `Name` entry
// equal to ".suffix" ignoring ASCII case.
bool verify_native_nrpt_rule(const std::string& suffix, const std::string& server);

// Deletes the helper's own rules that are selected: with `all_owned` every own rule, and in any
// case every own rule whose namespace matches one of the dotted suffixes. The number deleted, or
// "failed to delete NRPT rule(s): {}" listing what could not be read or deleted.
Result<std::size_t> remove_native_nrpt_rules(bool all_owned, const std::vector<std::string>& dotted_suffixes);

}  // namespace corvane::helper::dns
