/*
 * Imitates the NRPT cmdlets by searching a script for their names and quoted arguments and
 * applying the effect to the registry. run_fake_nrpt_script goes through removal, addition and the
 * effective-policy check in that fixed order, whatever their order in the text, and stops at the
 * first error. The steps share no state but the registry, so the check judges what the earlier
 * steps left there.
 */
#include "testkit/fake_nrpt_cmdlets.h"

#include <optional>
#include <vector>

#include "base/random.h"
#include "platform/name_resolution_policy.h"
#include "platform/registry.h"

namespace corvane::testkit {

namespace {

using platform::RegistryKey;
using platform::RegistryRoot;
using platform::RegistryValue;

// The single-quoted literal that follows `marker` in the script ('' is one quote).
std::optional<std::string> literal_after(std::string_view script, std::string_view marker) {
  const auto at = script.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + marker.size();
  while (i < script.size() && script[i] == ' ') ++i;
  // Only spaces may stand between the marker and the opening quote. Anything else, such as a
  // variable, counts as no literal, and so does a quote that is never closed.
  if (i >= script.size() || script[i] != '\'') return std::nullopt;
  std::string value;
  for (++i; i < script.size(); ++i) {
    if (script[i] == '\'') {
      // A doubled quote adds one quote and skips its twin, so 'a''b' gives a'b.
      if (i + 1 < script.size() && script[i + 1] == '\'') {
        value.push_back('\'');
        ++i;
        continue;
      }
      return value;
    }
    value.push_back(script[i]);
  }
  return std::nullopt;
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  // The equal length is needed as well, so texts that only become the same through normalisation
  // that shortens one of them do not match.
  return platform::normalize_dns_namespace(a) == platform::normalize_dns_namespace(b) && a.size() == b.size();
}

Status remove_rules(const std::string& name_space, const std::string& display_name) {
  auto root = RegistryKey::open(RegistryRoot::local_machine, platform::kLocalNrptRootPath);
  // Without the policy key there are no rules, so removing them succeeds with nothing to do.
  if (!root) return {};
  // The rules are read into a list first, so deleting subkeys in the loop does not disturb the
  // enumeration.
  CORVANE_TRY(auto rules, platform::read_nrpt_rules(platform::NrptSource::local));
  for (const auto& rule : rules) {
    // Either condition is enough, as with the script's -or: a matching display name, or any one
    // matching namespace of the rule.
    bool selected = same_text_ignoring_case(rule.display_name, display_name);
    for (const auto& entry : rule.namespaces)
      selected = selected || same_text_ignoring_case(entry, name_space);
    if (selected) CORVANE_TRY_STATUS(root->delete_subkey_tree(rule.key_name));
  }
  return {};
}

std::string random_braced_guid() {
  std::string uuid = new_uuid_v4();
  for (char& c : uuid) {
    // Only the letters a to f change, for example b to B; digits and hyphens stay as they are.
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return "{" + uuid + "}";
}

Status add_rule(const std::string& name_space, const std::string& servers, const std::string& display_name,
                const std::string& comment) {
  CORVANE_TRY(auto root, RegistryKey::create(RegistryRoot::local_machine, platform::kLocalNrptRootPath));
  // Each call makes a subkey with a fresh name, so adding the same rule twice leaves two. A script
  // that means to replace a rule has to remove the old one first.
  CORVANE_TRY(auto rule, root.create_subkey(random_braced_guid()));
  CORVANE_TRY_STATUS(rule.set_value("Name", RegistryValue::multi_string_value({name_space})));
  CORVANE_TRY_STATUS(rule.set_value("GenericDNSServers", RegistryValue::string_value(servers)));
  CORVANE_TRY_STATUS(rule.set_value("ConfigOptions", RegistryValue::dword_value(8)));
  CORVANE_TRY_STATUS(rule.set_value("Version", RegistryValue::dword_value(2)));
  CORVANE_TRY_STATUS(rule.set_value("DisplayName", RegistryValue::string_value(display_name)));
  CORVANE_TRY_STATUS(rule.set_value("Comment", RegistryValue::string_value(comment)));
  CORVANE_TRY_STATUS(rule.set_value("IPSECCARestriction", RegistryValue::string_value("")));
  return {};
}

}  // namespace

bool is_nrpt_cmdlet_script(std::string_view script) {
  // This part of the name is common to the rule and policy cmdlets, so one search covers them all.
  // It is case-sensitive.
  return script.find("DnsClientNrpt") != std::string_view::npos;
}

Status run_fake_nrpt_script(std::string_view script) {
  if (script.find("Remove-DnsClientNrptRule") != std::string_view::npos) {
    const auto name_space = literal_after(script, "$_.Namespace -contains");
    const auto display_name = literal_after(script, "$_.DisplayName -eq");
    if (!name_space || !display_name)
      return Error("fake PowerShell: unrecognised Remove-DnsClientNrptRule pipeline");
    CORVANE_TRY_STATUS(remove_rules(*name_space, *display_name));
  }
  const auto add_at = script.find("Add-DnsClientNrptRule");
  if (add_at != std::string_view::npos) {
    // Searching from the cmdlet onwards keeps its options apart from text earlier in the script.
    // Only the first Add call is run.
    const auto tail = script.substr(add_at);
    const auto name_space = literal_after(tail, "-Namespace");
    const auto servers = literal_after(tail, "-NameServers");
    const auto display_name = literal_after(tail, "-DisplayName");
    const auto comment = literal_after(tail, "-Comment");
    // Namespace and servers are required, while a missing display name or comment is stored as an
    // empty string.
    if (!name_space || !servers) return Error("fake PowerShell: unrecognised Add-DnsClientNrptRule call");
    CORVANE_TRY_STATUS(add_rule(*name_space, *servers, display_name.value_or(""), comment.value_or("")));
  }
  const auto policy_at = script.find("Get-DnsClientNrptPolicy -Effective");
  if (policy_at != std::string_view::npos) {
    // The cut matters here, because an Add call earlier in the script has a -Namespace of its own
    // that would otherwise be found first.
    const auto tail = script.substr(policy_at);
    const auto name_space = literal_after(tail, "-Namespace");
    const auto server = literal_after(tail, "$_.NameServers -contains");
    const auto thrown = literal_after(tail, "throw");
    if (!name_space || !server) return Error("fake PowerShell: unrecognised Get-DnsClientNrptPolicy check");
    CORVANE_TRY(auto effective, platform::effective_nrpt_rule(*name_space));
    bool listed = false;
    if (effective) {
      for (const auto& entry : platform::nrpt_rule_servers(*effective)) listed = listed || entry == *server;
    }
    // No effective rule and a rule without this exact server text end the same way, with the
    // sentence the script throws or, if it has none, a general one.
    if (!listed) return Error(thrown.value_or("effective policy does not list the server"));
  }
  return {};
}

}  // namespace corvane::testkit
