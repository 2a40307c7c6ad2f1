// The name-resolution policy table (NRPT) in the registry.
//
// Local rules live under HKLM\SYSTEM\CurrentControlSet\Services\Dnscache\Parameters\DnsPolicyConfig,
// Group Policy rules under HKLM\SOFTWARE\Policies\Microsoft\Windows NT\DNSClient\DnsPolicyConfig;
// each rule is one subkey with the values `Name` (multi-string of namespaces such as
// ".example.com"), `GenericDNSServers` (text), `DisplayName`, `Comment` and a few numbers.
//
// Effective policy: as the DNS client does, the Group Policy rules replace the local ones
// completely once at least one Group Policy rule exists. For a queried namespace the rule with
// the longest matching namespace applies.
//
// Blocking (registry); run on the blocking pool in asynchronous code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::platform {

inline constexpr std::string_view kLocalNrptRootPath =
    "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
inline constexpr std::string_view kGroupPolicyNrptRootPath =
    "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig";

enum class NrptSource { local, group_policy };

struct NrptRule {
  std::string key_name;                 // the rule's subkey
  std::vector<std::string> namespaces;  // `Name`
  std::string servers;                  // `GenericDNSServers` (";"-separated when several)
  std::string display_name;
  std::string comment;
};

// The rules of one source in enumeration order; a missing root is no rules. Values that are
// missing or unreadable count as empty; a rule key that cannot be opened is skipped.
Result<std::vector<NrptRule>> read_nrpt_rules(NrptSource source);

// The servers of `rule` split at ";" and ",", empty entries dropped.
std::vector<std::string> nrpt_rule_servers(const NrptRule& rule);

// Trimmed, without trailing dots, ASCII lower case: the form namespaces are compared in.
std::string normalize_dns_namespace(std::string_view text);

// True when the normalised suffix is not empty and the normalised namespace equals it or ends
// with it (a plain text comparison; callers that want label boundaries pass a dotted suffix).
bool dns_suffix_matches(std::string_view name_space, std::string_view suffix);

// The rule in force for `name_space` (".example.com" or "example.com"): among the effective
// rules, the one with the longest namespace that equals it or is a parent of it at a label
// boundary. Nothing when none applies.
Result<std::optional<NrptRule>> effective_nrpt_rule(std::string_view name_space);

}  // namespace corvane::platform
