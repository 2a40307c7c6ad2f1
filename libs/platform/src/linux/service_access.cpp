/*
 * Works out which rights the current user gets on a service or on the service manager, from an
 * access list in SDDL text. parse_dacl cuts out the D: section, parse_acl_part and parse_ace turn
 * it into Ace records in their written order, and check_access weighs those against the caller's
 * accounts. The two functions at the end supply the effective user id, the list and the mapping of
 * generic rights. Inside the access list, text the parser does not know is an error and is not
 * skipped.
 */
#include "linux/service_access.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/os_error.h"

namespace corvane::platform::service_access {
namespace {

// These four bits each stand for a set of rights that depends on the kind of object. mapped
// replaces them before rights are compared.
constexpr std::uint32_t kGenericRead = 0x80000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kGenericExecute = 0x20000000;
constexpr std::uint32_t kGenericAll = 0x10000000;

// The right letters of SDDL (for services and the manager the directory letters name their own
// rights: CC query config or connect, LC query status, RP start, WP stop, ...).
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 25> kRights{{
    {"GA", kGenericAll}, {"GR", kGenericRead}, {"GW", kGenericWrite}, {"GX", kGenericExecute},
    {"RC", 0x20000},     {"SD", 0x10000},      {"WD", 0x40000},       {"WO", 0x80000},
    {"CC", 0x1},         {"DC", 0x2},          {"LC", 0x4},           {"SW", 0x8},
    {"RP", 0x10},        {"WP", 0x20},         {"DT", 0x40},          {"LO", 0x80},
    {"CR", 0x100},       {"FA", 0x1F01FF},     {"FR", 0x120089},      {"FW", 0x120116},
    {"FX", 0x1200A0},    {"KA", 0xF003F},      {"KR", 0x20019},       {"KW", 0x20006},
    {"KX", 0x20019},
}};

// The account aliases SDDL knows.
constexpr std::array<std::string_view, 66> kAliases{
    "AA", "AC", "AN", "AO", "AP", "AS", "AU", "BA", "BG", "BO", "BU", "CA", "CD", "CG", "CN", "CO", "CY",
    "DA", "DC", "DD", "DG", "DU", "EA", "ED", "EK", "ER", "ES", "HA", "HI", "IS", "IU", "KA", "LA", "LG",
    "LS", "LU", "LW", "ME", "MP", "MS", "MU", "NO", "NS", "NU", "OW", "PA", "PO", "PS", "PU", "RA", "RC",
    "RD", "RE", "RM", "RO", "RS", "RU", "SA", "SI", "SO", "SS", "SU", "SY", "UD", "WD", "WR"};

// Well-known SIDs written as numbers, for the accounts the stand-in's callers hold.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kSidAliases{{
    {"S-1-5-18", "SY"},
    {"S-1-5-32-544", "BA"},
    {"S-1-1-0", "WD"},
    {"S-1-5-11", "AU"},
    {"S-1-5-4", "IU"},
    {"S-1-5-32-545", "BU"},
    {"S-1-5-6", "SU"},
    {"S-1-3-4", "OW"},
}};

// The reason continues the sentence begun by "security descriptor", so callers pass a phrase
// starting with a verb, such as "has an unclosed entry".
Error invalid(std::string_view why) {
  return make_os_error(os_error::kInvalidParameter).context("security descriptor " + std::string(why));
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "S-1-<authority>-<sub>..." with at least one sub-authority.
bool is_sid_text(std::string_view text) {
  if (!text.starts_with("S-1-")) return false;
  // Removes "S-1-", so "S-1-5-18" leaves "5-18", which counts two parts. "S-1-5" leaves one part
  // and fails the final test.
  text.remove_prefix(4);
  int parts = 0;
  while (!text.empty()) {
    const auto dash = text.find('-');
    if (!is_digits(text.substr(0, dash))) return false;
    ++parts;
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
    if (text.empty()) return false;
  }
  return parts >= 2;
}

Result<std::string> account_of(std::string_view text) {
  if (text.size() == 2 && std::find(kAliases.begin(), kAliases.end(), text) != kAliases.end())
    return std::string(text);
  if (is_sid_text(text)) {
    // Numeric and short forms of one account must end up equal, because check_access compares
    // plain text: "S-1-5-18" becomes "SY". A SID without an alias here stays in its numeric form.
    for (const auto& [sid, alias] : kSidAliases) {
      if (sid == text) return std::string(alias);
    }
    return std::string(text);
  }
  return invalid("names an unknown account: " + std::string(text));
}

Result<std::uint32_t> rights_of(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    const std::string digits(text.substr(2));
    // Eight hex digits are the most that fit in 32 bits. The character test comes before strtoul,
    // which would stop at a bad character without an error.
    if (digits.empty() || digits.size() > 8 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return invalid("has a malformed access mask: " + std::string(text));
    }
    return static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
  }
  if (text.size() % 2 != 0) return invalid("has malformed rights: " + std::string(text));
  std::uint32_t mask = 0;
  // Each pair of letters adds its bits: "CCLCRP" gives 0x1 | 0x4 | 0x10 = 0x15. Empty text gives a
  // mask of 0.
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string_view letters = text.substr(i, 2);
    const auto it =
        std::find_if(kRights.begin(), kRights.end(), [&](const auto& r) { return r.first == letters; });
    if (it == kRights.end()) return invalid("has an unknown right: " + std::string(letters));
    mask |= it->second;
  }
  return mask;
}

// One "(type;flags;rights;object;inherited object;account)"; nullopt for an ACE that does not
// apply to the object itself.
Result<std::optional<Ace>> parse_ace(std::string_view body) {
  // Empty fields are kept, since the position tells their meaning: "A;;CCLC;;;SY" splits into six
  // fields, with the rights third and the account last.
  std::vector<std::string_view> fields;
  while (true) {
    const auto semicolon = body.find(';');
    fields.push_back(body.substr(0, semicolon));
    if (semicolon == std::string_view::npos) break;
    body.remove_prefix(semicolon + 1);
  }
  if (fields.size() != 6) return invalid("has a malformed entry");
  Ace ace;
  if (fields[0] == "A") {
    ace.allow = true;
  } else if (fields[0] == "D") {
    ace.allow = false;
  } else {
    return invalid("has an entry of a type the service manager does not take: " + std::string(fields[0]));
  }
  bool inherit_only = false;
  for (std::string_view flags = fields[1]; !flags.empty(); flags.remove_prefix(2)) {
    // With an odd number of letters the last flag is one letter long. It matches no known flag, so
    // the function returns before remove_prefix(2) could run past the end.
    const std::string_view flag = flags.substr(0, 2);
    if (flag == "IO") {
      inherit_only = true;
    } else if (flag != "CI" && flag != "OI" && flag != "NP" && flag != "ID" && flag != "SA" && flag != "FA") {
      return invalid("has an unknown entry flag: " + std::string(flag));
    }
  }
  if (!fields[3].empty() || !fields[4].empty()) return invalid("has an object entry");
  CORVANE_TRY(ace.mask, rights_of(fields[2]));
  CORVANE_TRY(ace.account, account_of(fields[5]));
  // The rights and the account are parsed before this point, so a malformed entry is refused even
  // if it would only have been inherited.
  if (inherit_only) return std::optional<Ace>();
  return std::optional<Ace>(std::move(ace));
}

Result<Dacl> parse_acl_part(std::string_view text) {
  Dacl dacl;
  // The ACL's own flags come before its first entry.
  const auto first = text.find('(');
  std::string_view flags = text.substr(0, first);
  text.remove_prefix(first == std::string_view::npos ? text.size() : first);
  // A null list and an empty one are opposites: with present false check_access grants what is
  // asked, while a present list without entries leaves at most the owner's implied rights. The 17
  // removed below is the length of this word.
  if (flags.starts_with("NO_ACCESS_CONTROL")) {
    dacl.present = false;
    flags.remove_prefix(17);
  }
  // AI, AR and P concern inheritance, so they are accepted and have no effect on the result.
  while (!flags.empty()) {
    if (flags.starts_with("AI") || flags.starts_with("AR")) {
      flags.remove_prefix(2);
    } else if (flags.starts_with("P")) {
      flags.remove_prefix(1);
    } else {
      return invalid("has unknown access list flags: " + std::string(flags));
    }
  }
  while (!text.empty()) {
    if (text.front() != '(') return invalid("has text between its entries");
    const auto close = text.find(')');
    if (close == std::string_view::npos) return invalid("has an unclosed entry");
    CORVANE_TRY(auto ace, parse_ace(text.substr(1, close - 1)));
    if (ace) dacl.aces.push_back(std::move(*ace));
    text.remove_prefix(close + 1);
  }
  if (!dacl.present && !dacl.aces.empty()) return invalid("has entries in a null access list");
  return dacl;
}

// The mask 0x0FFFFFFF clears the four generic bits, and each one that was set adds its specific
// rights. 0x80020000 becomes 0x20000 | mapping.read.
std::uint32_t mapped(std::uint32_t mask, const GenericMapping& mapping) {
  std::uint32_t out = mask & 0x0FFFFFFF;
  if (mask & kGenericRead) out |= mapping.read;
  if (mask & kGenericWrite) out |= mapping.write;
  if (mask & kGenericExecute) out |= mapping.execute;
  if (mask & kGenericAll) out |= mapping.all;
  return out;
}

}  // namespace

Result<Dacl> parse_dacl(std::string_view sddl) {
  std::optional<std::string_view> dacl_text;
  std::size_t i = 0;
  while (i < sddl.size()) {
    if (i + 1 >= sddl.size() || sddl[i + 1] != ':' ||
        std::string_view("OGDS").find(sddl[i]) == std::string_view::npos)
      return invalid("is malformed: " + std::string(sddl));
    const char section = sddl[i];
    const std::size_t start = i + 2;
    // Finds where this section ends. In "O:SYD:(A;;GA;;;SY)" the owner section starts at index 2
    // and stops at the D at index 4, because a colon follows it. Depth keeps letters inside
    // parentheses from being taken for a new section.
    std::size_t end = start;
    int depth = 0;
    for (; end < sddl.size(); ++end) {
      const char c = sddl[end];
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (depth == 0 && end > start && end + 1 < sddl.size() && sddl[end + 1] == ':' &&
          std::string_view("OGDS").find(c) != std::string_view::npos) {
        break;
      }
    }
    // Owner, group and S: sections are stepped over without being parsed.
    if (section == 'D') {
      if (dacl_text) return invalid("has two access lists");
      dacl_text = sddl.substr(start, end - start);
    }
    i = end;
  }
  // A descriptor without an access list leaves the object open to everyone.
  if (!dacl_text) return Dacl{false, {}};
  return parse_acl_part(*dacl_text);
}

// These lists hold the aliases account_of produces. "OW" is absent because ownership is passed to
// check_access separately.
std::vector<std::string> accounts_of_user(std::uint32_t uid) {
  if (uid == 0) return {"SY", "BA", "WD", "AU"};
  return {"IU", "BU", "WD", "AU"};
}

Result<std::uint32_t> check_access(const Dacl& dacl, const std::vector<std::string>& accounts, bool owner,
                                   std::uint32_t requested, const GenericMapping& mapping) {
  const bool maximum = (requested & kMaximumAllowed) != 0;
  // The MAXIMUM_ALLOWED bit asks a question and is no right of its own, so it is removed before
  // mapping; left in, it would have to be granted by some entry.
  const std::uint32_t desired = mapped(requested & ~kMaximumAllowed, mapping);
  if (!dacl.present) return maximum ? (mapping.all | desired) : desired;

  auto holds = [&](const std::string& account) {
    if (account == "OW") return owner;
    return std::find(accounts.begin(), accounts.end(), account) != accounts.end();
  };
  // An entry for OW replaces the owner's implied rights, whether it allows or denies. Without one
  // the owner starts out with read control and write DAC.
  const bool owner_rights_listed =
      std::any_of(dacl.aces.begin(), dacl.aces.end(), [](const Ace& ace) { return ace.account == "OW"; });
  std::uint32_t granted = owner && !owner_rights_listed ? (kReadControl | kWriteDac) : 0;
  std::uint32_t denied = 0;
  for (const Ace& ace : dacl.aces) {
    if (!holds(ace.account)) continue;
    // The first entry to decide a bit wins, so order matters. Denying 0x4 and then allowing 0x5
    // grants just 0x1, and a request for 0x5 fails; in the reverse order the same request
    // succeeds.
    const std::uint32_t rights = mapped(ace.mask, mapping) & ~(granted | denied);
    if (ace.allow) {
      granted |= rights;
    } else {
      denied |= rights;
    }
    // Without MAXIMUM_ALLOWED the walk ends as soon as every wanted right is decided.
    if (!maximum && (desired & ~(granted | denied)) == 0) break;
  }
  // A right that no entry mentions is refused just like a denied one. This also holds with
  // MAXIMUM_ALLOWED: rights named beside it must still be granted.
  if ((desired & ~granted) != 0) return make_os_error(os_error::kAccessDenied);
  return maximum ? granted : desired;
}

Result<std::uint32_t> check_service_access(std::string_view access_list, std::uint32_t requested) {
  const std::uint32_t uid = static_cast<std::uint32_t>(::geteuid());
  // An empty list stands for the default one. A list that does not parse denies access to every
  // caller, user id 0 included.
  auto dacl = parse_dacl(access_list.empty() ? kDefaultServiceAccessList : access_list);
  if (!dacl) return make_os_error(os_error::kAccessDenied);
  // The local system account owns every service.
  return check_access(*dacl, accounts_of_user(uid), uid == 0, requested, kServiceMapping);
}

Result<std::uint32_t> check_manager_access(std::uint32_t requested) {
  const std::uint32_t uid = static_cast<std::uint32_t>(::geteuid());
  auto dacl = parse_dacl(kManagerAccessList);
  // The manager's list is a constant, so a parse failure is passed on as it is and not turned into
  // a denial as for a service.
  if (!dacl) return std::move(dacl).error();
  return check_access(*dacl, accounts_of_user(uid), uid == 0, requested, kManagerMapping);
}

}  // namespace corvane::platform::service_access
