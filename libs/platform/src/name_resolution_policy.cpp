/*
 * Reads name resolution policy rules from the registry and picks the one that applies to a DNS
 * namespace. Each subkey of the local or the group policy root becomes one rule.
 * effective_nrpt_rule loads the rules, brings the query and the rule namespaces to one dotted
 * lower-case form and keeps the longest match.
 */
#include "platform/name_resolution_policy.h"

#include "platform/registry.h"

namespace corvane::platform {

namespace {

std::string read_text(const RegistryKey& key, std::string_view name) {
  auto value = key.get_value(name);
  // A missing value and one of another type both read as empty text.
  if (!value || (value->type != RegistryType::string && value->type != RegistryType::expand_string))
    return {};
  return value->text;
}

// Accepts a list as well as a single non-empty string, which becomes a list of one.
std::vector<std::string> read_strings(const RegistryKey& key, std::string_view name) {
  auto value = key.get_value(name);
  if (!value) return {};
  if (value->type == RegistryType::multi_string) return value->strings;
  if (value->type == RegistryType::string && !value->text.empty()) return {value->text};
  return {};
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// "example.com" -> ".example.com" after normalising.
std::string dotted(std::string_view text) {
  std::string name = normalize_dns_namespace(text);
  if (!name.empty() && name.front() != '.') name.insert(name.begin(), '.');
  return name;
}

}  // namespace

Result<std::vector<NrptRule>> read_nrpt_rules(NrptSource source) {
  const std::string_view path = source == NrptSource::local ? kLocalNrptRootPath : kGroupPolicyNrptRootPath;
  auto root = RegistryKey::open(RegistryRoot::local_machine, path);
  if (!root) {
    // An absent root key simply means no rules; other failures are passed on.
    if (root.error().is_os(os_error::kFileNotFound)) return std::vector<NrptRule>{};
    return std::move(root).error();
  }
  CORVANE_TRY(auto names, root->subkey_names());
  std::vector<NrptRule> rules;
  for (const auto& name : names) {
    auto key = root->open_subkey(name);
    // A subkey that cannot be opened is left out, so it does not cost the caller the remaining
    // rules.
    if (!key) continue;
    NrptRule rule;
    rule.key_name = name;
    rule.namespaces = read_strings(*key, "Name");
    rule.servers = read_text(*key, "GenericDNSServers");
    rule.display_name = read_text(*key, "DisplayName");
    rule.comment = read_text(*key, "Comment");
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::vector<std::string> nrpt_rule_servers(const NrptRule& rule) {
  std::vector<std::string> servers;
  std::string current;
  for (char c : rule.servers + ";") {
    if (c == ';' || c == ',') {
      auto entry = std::string(trim(current));
      if (!entry.empty()) servers.push_back(std::move(entry));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return servers;
}

// Blanks go first, then trailing dots, then ASCII capitals: " Example.COM. " becomes
// "example.com". A leading dot stays, and "." alone becomes empty.
std::string normalize_dns_namespace(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool dns_suffix_matches(std::string_view name_space, std::string_view suffix) {
  const std::string ns = normalize_dns_namespace(name_space);
  const std::string sx = normalize_dns_namespace(suffix);
  // An empty suffix would end every name, so it is made to match nothing.
  if (sx.empty()) return false;
  if (ns == sx) return true;
  return ns.size() > sx.size() && ns.compare(ns.size() - sx.size(), sx.size(), sx) == 0;
}

Result<std::optional<NrptRule>> effective_nrpt_rule(std::string_view name_space) {
  CORVANE_TRY(auto rules, read_nrpt_rules(NrptSource::group_policy));
  // Local rules count only when group policy holds no rules at all, not when its rules merely fail
  // to match.
  if (rules.empty()) {
    CORVANE_TRY(auto local, read_nrpt_rules(NrptSource::local));
    rules = std::move(local);
  }
  const std::string query = dotted(name_space);
  if (query.empty()) return std::optional<NrptRule>{};
  std::optional<NrptRule> best;
  std::size_t best_length = 0;
  for (const auto& rule : rules) {
    for (const auto& entry : rule.namespaces) {
      const std::string ns = dotted(entry);
      if (ns.empty()) continue;
      // ".example.com" applies to ".example.com" and ".a.example.com", never to ".xexample.com".
      const bool applies = query == ns || (query.size() > ns.size() &&
                                           query.compare(query.size() - ns.size(), ns.size(), ns) == 0);
      // For ".a.b.example.com", ".b.example.com" (14 characters) beats ".example.com" (12). The
      // strict comparison keeps the first rule read when lengths are equal.
      if (applies && ns.size() > best_length) {
        best = rule;
        best_length = ns.size();
      }
    }
  }
  return best;
}

}  // namespace corvane::platform
