/*
 * Manages NRPT rules directly in the registry, with the PowerShell cmdlets as a fallback for
 * installing. An install checks the parameters, looks for a Group Policy conflict, rewrites the
 * rule's subkey and reads it back before reporting success. The subkey name is derived from the
 * suffix alone, so install and verify find the same key without storing its name anywhere. Removal
 * instead scans the subkeys and picks rules by their owner marker, so it does not depend on that
 * name.
 */
#include "helper_dns/nrpt_rules.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/hex.h"
#include "files/logging.h"
#include "helper_dns/resolver_plan.h"
#include "platform/name_resolution_policy.h"

namespace corvane::helper::dns {

namespace {

using platform::dns_suffix_matches;
using platform::kGroupPolicyNrptRootPath;
using platform::kLocalNrptRootPath;
using platform::RegistryKey;
using platform::RegistryRoot;
using platform::RegistryType;
using platform::RegistryValue;

constexpr std::string_view kNativeTarget = "corvane_vpn_helper::ziti_supervisor::nrpt_native";
constexpr std::string_view kSupervisorTarget = "corvane_vpn_helper::ziti_supervisor";

// A missing value and one of another registry type both read as an empty string, so callers cannot
// tell them apart.
std::string read_text(const RegistryKey& key, std::string_view name) {
  auto value = key.get_value(name);
  if (!value || value->type != RegistryType::string) return {};
  return value->text;
}

// The rule's namespaces are a multi-string. A missing value or another type gives an empty list,
// which makes verification fail and matches no suffix during a scan.
std::vector<std::string> read_names(const RegistryKey& key) {
  auto value = key.get_value("Name");
  if (!value || value->type != RegistryType::multi_string) return {};
  return value->strings;
}

// Folds A to Z only and ignores the locale, so .Corp.Example equals .corp.example while bytes
// outside ASCII must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The Group Policy check: an error text when the policy could not be read, else whether a
// Group Policy rule covers the suffix.
Result<bool> group_policy_conflict(const std::string& suffix) {
  auto root = RegistryKey::open(RegistryRoot::local_machine, kGroupPolicyNrptRootPath);
  if (!root) return false;
  // Read errors are collected instead of ending the scan, so the final message names each subkey
  // that failed. One error outweighs a conflict already found, because the caller stops in both
  // cases.
  std::vector<std::string> recorded;
  bool conflict = false;
  auto names = root->subkey_names();
  if (!names) {
    recorded.push_back(fmt::format("enumerate GPO NRPT rules: {}", names.error().message()));
  } else {
    for (const auto& name : *names) {
      auto rule = root->open_subkey(name);
      if (!rule) {
        recorded.push_back(fmt::format("open GPO NRPT rule {}: {}", name, rule.error().message()));
        continue;
      }
      for (const auto& entry : read_names(*rule)) {
        if (dns_suffix_matches(entry, suffix)) conflict = true;
      }
    }
  }
  if (!recorded.empty())
    return Error(fmt::format("could not read Group Policy NRPT rules: {}", fmt::join(recorded, "; ")));
  return conflict;
}

// Writes the rule and proves it by reading it back. The parameter and policy checks come before
// the first registry change, so a refusal there leaves an existing rule untouched. A failure after
// the delete can leave the rule missing or partly written.
Status write_rule(const std::string& suffix, const std::string& server) {
  CORVANE_TRY_STATUS(check_nrpt_parameters(suffix, server));
  CORVANE_TRY(bool conflict, group_policy_conflict(suffix));
  if (conflict)
    return Error(
        fmt::format("Group Policy publishes an NRPT rule for .{}; a local rule cannot take effect", suffix));
  CORVANE_TRY(auto root, open_nrpt_root());
  // The same suffix always gives the same key, so an earlier rule for it is deleted first and none
  // of its old values survive in the new one. The delete result is ignored because the key may
  // simply not exist yet.
  const std::string key_name = nrpt_rule_key_name(suffix);
  (void)root.delete_subkey_tree(key_name);
  auto rule = root.create_subkey(key_name);
  if (!rule) return Error(fmt::format("create rule subkey {}: {}", key_name, rule.error().message()));
  const std::vector<std::string> names = {dotted_suffix(suffix)};
  // DisplayName starts with the owner marker, and remove_native_nrpt_rules relies on that to
  // recognise the rule later. Name carries the leading dot, as in .corp.example, which is the form
  // verification compares against.
  const std::pair<std::string_view, RegistryValue> values[] = {
      {"Name", RegistryValue::multi_string_value(names)},
      {"GenericDNSServers", RegistryValue::string_value(server)},
      {"ConfigOptions", RegistryValue::dword_value(8)},
      {"Version", RegistryValue::dword_value(2)},
      {"DisplayName", RegistryValue::string_value(std::string(kNrptOwnerMarker) + suffix)},
      {"Comment", RegistryValue::string_value(std::string(kNrptRuleComment))},
      {"IPSECCARestriction", RegistryValue::string_value("")},
  };
  for (const auto& [name, value] : values) {
    if (auto set = rule->set_value(name, value); !set)
      return Error(fmt::format("set {}: {}", name, set.error().message()));
  }
  log_info(kNativeTarget,
           fmt::format("installed Windows NRPT rule (native): {} -> {}", fmt::join(names, ","), server));
  // Opens the key again by path, so success rests on what the registry returns and not on the
  // set_value results alone.
  if (!verify_native_nrpt_rule(suffix, server))
    return Error(fmt::format("NRPT rule for .{} was written but did not read back as {}", suffix, server));
  return {};
}

}  // namespace

// Turns the suffix into a stable GUID-shaped key name. The input is hashed as given, so suffixes
// that differ only in letter case get different keys. Changing the prefix string would make rules
// written earlier unreachable by name.
std::string nrpt_rule_key_name(std::string_view suffix) {
  auto digest = sha256("Corvane-Ziti-v1:" + std::string(suffix));
  // Forces the UUID version nibble to 5 and the top two bits of byte 8 to binary 10. For example,
  // 0xa7 becomes 0x57 in byte 6, and 0xff becomes 0xbf in byte 8.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3f) | 0x80);
  std::string out = "{";
  // Uses the first 16 of the 32 digest bytes. Dashes before bytes 4, 6, 8 and 10 give the usual
  // 8-4-4-4-12 grouping of hex digits.
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", digest[i]);
  }
  out.push_back('}');
  return out;
}

// Tries to open the root before creating it, so an existing key is used as it is. If both fail,
// the error text is the one from the create.
Result<RegistryKey> open_nrpt_root() {
  if (auto root = RegistryKey::open(RegistryRoot::local_machine, kLocalNrptRootPath)) return root;
  auto created = RegistryKey::create(RegistryRoot::local_machine, kLocalNrptRootPath);
  if (!created) return Error(fmt::format("open/create NRPT root: {}", created.error().message()));
  return created;
}

// Any failure of the native path, including a Group Policy conflict or a failed read-back, leads
// to the cmdlets. If they fail too, the error carries both messages, since the first often
// explains the second.
Status install_native_nrpt_rule(const PowerShellRunner& powershell, const std::string& suffix,
                                const std::string& server) {
  auto native = write_rule(suffix, server);
  if (native) return {};
  const std::string native_error = native.error().message();
  log_warn(kSupervisorTarget, "native NRPT install did not prove itself; using the supported cmdlets",
           {text_field("native_error", native_error), text_field("domain", suffix)});
  if (auto fallback = install_nrpt_rule_with_cmdlets(powershell, suffix, server); !fallback)
    return Error(
        fmt::format("native NRPT install failed ({}); {}", native_error, fallback.error().message()));
  return {};
}

// Answers false for every failure, whether the root or rule is missing or the values differ. The
// server must match character for character, while one matching namespace among several is enough.
bool verify_native_nrpt_rule(const std::string& suffix, const std::string& server) {
  auto root = RegistryKey::open(RegistryRoot::local_machine, kLocalNrptRootPath);
  if (!root) return false;
  auto rule = root->open_subkey(nrpt_rule_key_name(suffix));
  if (!rule) return false;
  const auto names = read_names(*rule);
  if (read_text(*rule, "GenericDNSServers") != server || names.empty()) return false;
  const std::string expected = dotted_suffix(suffix);
  for (const auto& name : names) {
    if (equals_ignoring_ascii_case(name, expected)) return true;
  }
  return false;
}

// With all_owned set, every rule bearing the owner marker is selected. Otherwise an owned rule
// also needs a namespace that matches one of the suffixes. The result is the number of rules
// removed, and zero is a success.
Result<std::size_t> remove_native_nrpt_rules(bool all_owned,
                                             const std::vector<std::string>& dotted_suffixes) {
  auto root = open_nrpt_root();
  if (!root) return Error(fmt::format("open NRPT root for cleanup: {}", root.error().message()));
  std::vector<std::string> recorded;
  std::vector<std::string> selected;
  auto names = root->subkey_names();
  if (!names) {
    recorded.push_back(fmt::format("enumerate NRPT rules: {}", names.error().message()));
  } else {
    for (const auto& name : *names) {
      auto rule = root->open_subkey(name);
      if (!rule) {
        recorded.push_back(fmt::format("open NRPT rule {}: {}", name, rule.error().message()));
        continue;
      }
      // Either field may carry the marker. Rules without it are never selected, even when their
      // namespace matches, so entries made by other software stay in place.
      const bool owned = read_text(*rule, "Comment").starts_with(kNrptOwnerMarker) ||
                         read_text(*rule, "DisplayName").starts_with(kNrptOwnerMarker);
      if (!owned) continue;
      bool matches = all_owned;
      for (const auto& entry : read_names(*rule)) {
        for (const auto& suffix : dotted_suffixes) {
          if (dns_suffix_matches(entry, suffix)) matches = true;
        }
      }
      if (matches) selected.push_back(name);
    }
  }
  // A failed delete does not stop the loop, so as many rules as possible go. The function then
  // returns an error although some rules may already have been removed, and calling it again picks
  // up the rest.
  for (const auto& name : selected) {
    if (auto deleted = root->delete_subkey_tree(name); !deleted) {
      log_warn(kNativeTarget, fmt::format("delete NRPT subkey {}: {}", name, deleted.error().message()));
      recorded.push_back(fmt::format("{}: {}", name, deleted.error().message()));
    }
  }
  if (!recorded.empty())
    return Error(fmt::format("failed to delete NRPT rule(s): {}", fmt::join(recorded, "; ")));
  if (!selected.empty())
    log_info(kNativeTarget, fmt::format("removed {} NRPT rule(s) (native)", selected.size()));
  return selected.size();
}

}  // namespace corvane::helper::dns
