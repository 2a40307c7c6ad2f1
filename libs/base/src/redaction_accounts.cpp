#include "redaction_accounts.h"

#include "base/redaction.h"
#include "redaction_values.h"

namespace corvane::redaction {
namespace {

bool is_path_separator(char c) {
  return c == '\\' || c == '/';
}

// Whether the separators at `slash_start` begin a path from its root: after "C:" (not inside a
// word), or at the text's start, after white space or after punctuation that opens a value.
bool at_path_root(std::string_view text, std::size_t slash_start) {
  if (slash_start >= 2 && text[slash_start - 1] == ':' &&
      ((text[slash_start - 2] >= 'A' && text[slash_start - 2] <= 'Z') ||
       (text[slash_start - 2] >= 'a' && text[slash_start - 2] <= 'z'))) {
    return slash_start == 2 || !is_alnum(text[slash_start - 3]);
  }
  return slash_start == 0 ||
         std::string_view(" \t\"'=([<,;>").find(text[slash_start - 1]) != std::string_view::npos;
}

constexpr std::string_view kDocumentsAndSettings = "documents and settings";

bool is_shared_profile(std::string_view name) {
  const std::string lower = ascii_lowercase(name);
  return lower == "public" || lower == "default" || lower == "default user" || lower == "all users";
}

bool starts_with_folder(std::string_view text, std::size_t at, std::string_view lower_name) {
  if (text.size() - at < lower_name.size()) return false;
  for (std::size_t k = 0; k < lower_name.size(); ++k) {
    char c = text[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_name[k]) return false;
  }
  return true;
}

// Where a path component that starts at `at` ends: at a separator, a quote, a control character
// or a character that no file name holds.
std::size_t component_end(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7F || is_path_separator(text[at]) ||
        std::string_view("\"'<>|:*?,;").find(text[at]) != std::string_view::npos) {
      break;
    }
    ++at;
  }
  return at;
}

std::size_t skip_separators(std::string_view text, std::size_t at) {
  while (at < text.size() && is_path_separator(text[at])) ++at;
  return at;
}

// Whether the component at `at` is exactly `lower_name` (any letter case) followed by a separator.
bool is_folder(std::string_view text, std::size_t at, std::string_view lower_name) {
  return starts_with_folder(text, at, lower_name) && at + lower_name.size() < text.size() &&
         is_path_separator(text[at + lower_name.size()]);
}

// A share that holds one folder per account: roaming profiles, redirected folders, home folders
// ("profiles$", "UserHomes", "home$", ...).
bool is_account_share(std::string_view share) {
  std::string lower = ascii_lowercase(share);
  if (!lower.empty() && lower.back() == '$') lower.pop_back();
  for (const std::string_view word : {"profile", "user", "home", "redirect"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The start of the account's folder in a UNC path whose server name starts at `at` (after the
// leading separators): "\\server\profiles$\<name>", "\\server\c$\Users\<name>", also behind
// "\\?\UNC\"; npos when the path names no account.
std::size_t unc_account_start(std::string_view text, std::size_t at) {
  if (at + 1 < text.size() && (text[at] == '?' || text[at] == '.') && is_path_separator(text[at + 1])) {
    at = skip_separators(text, at + 1);
    if (!is_folder(text, at, "unc")) return std::string_view::npos;
    at = skip_separators(text, at + 3);
  }
  const std::size_t server_end = component_end(text, at);
  if (server_end == at || server_end == text.size() || !is_path_separator(text[server_end]))
    return std::string_view::npos;
  const std::size_t share_start = skip_separators(text, server_end);
  const std::size_t share_end = component_end(text, share_start);
  if (share_end == share_start || share_end == text.size() || !is_path_separator(text[share_end]))
    return std::string_view::npos;
  const std::string_view share = text.substr(share_start, share_end - share_start);
  const std::size_t next = skip_separators(text, share_end);
  if (is_account_share(share)) return next;
  const bool drive_share = share.size() == 2 && share[1] == '$';
  if (drive_share && is_folder(text, next, "users")) return skip_separators(text, next + 5);
  return std::string_view::npos;
}

// Accounts of the system itself, which name nobody: "SYSTEM", the service accounts, a machine's
// own account ("DESKTOP-1$").
bool is_system_account(std::string_view name) {
  const std::string lower = ascii_lowercase(name);
  return lower == "system" || lower == "localsystem" || lower == "localservice" ||
         lower == "networkservice" || lower == "local" || lower == "network" ||
         (!lower.empty() && lower.back() == '$');
}

}  // namespace

std::string mask_profile_accounts(std::string_view text) {
  Ranges names;
  std::size_t i = 0;
  while ((i = text.find_first_of("\\/", i)) != std::string_view::npos) {
    const std::size_t slash_start = i;
    i = skip_separators(text, i);
    if (!at_path_root(text, slash_start)) continue;
    std::size_t name_start = std::string_view::npos;
    const bool after_drive = slash_start > 0 && text[slash_start - 1] == ':';
    if (!after_drive && text[slash_start] == '\\' && i - slash_start >= 2)
      name_start = unc_account_start(text, i);
    if (name_start == std::string_view::npos && is_folder(text, i, "users"))
      name_start = skip_separators(text, i + 5);
    if (name_start == std::string_view::npos && is_folder(text, i, kDocumentsAndSettings))
      name_start = skip_separators(text, i + kDocumentsAndSettings.size());
    if (name_start == std::string_view::npos && is_folder(text, i, "home"))
      name_start = skip_separators(text, i + 4);
    if (name_start == std::string_view::npos || name_start >= text.size()) continue;
    std::size_t name_end = component_end(text, name_start);
    if (name_end == text.size() || !is_path_separator(text[name_end])) {
      const std::size_t blank = text.substr(name_start, name_end - name_start).find(' ');
      if (blank != std::string_view::npos) name_end = name_start + blank;
    }
    i = name_start;
    const std::string_view name = text.substr(name_start, name_end - name_start);
    if (name.empty() || is_shared_profile(name)) continue;
    names.emplace_back(name_start, name_end);
    i = name_end;
  }
  return names.empty() ? std::string(text) : replaced_ranges(text, names, kAccountPlaceholder);
}

std::string mask_account_variables(std::string_view text) {
  const std::string lower = ascii_lowercase(text);
  constexpr std::string_view kName = "username";
  Ranges names;
  std::size_t at = 0;
  while ((at = lower.find(kName, at)) != std::string::npos) {
    const std::size_t name_start = at;
    at += kName.size();
    if (name_start > 0 && is_alnum(text[name_start - 1])) continue;
    std::size_t separator = at;
    while (separator < text.size() && text[separator] == '\\') ++separator;
    if (separator < text.size() && (text[separator] == '"' || text[separator] == '\'')) ++separator;
    while (separator < text.size() && (text[separator] == ' ' || text[separator] == '\t')) ++separator;
    if (separator == text.size() || (text[separator] != '=' && text[separator] != ':')) continue;
    const ValueStart start = value_start(text, separator + 1);
    const std::size_t end = value_end(text, start);
    const std::string_view name = text.substr(start.at, end - start.at);
    if (name.empty() || is_system_account(name) || name.starts_with("%") || name.starts_with("$")) continue;
    names.emplace_back(start.at, end);
    at = end;
  }
  return names.empty() ? std::string(text) : replaced_ranges(text, names, kAccountPlaceholder);
}

}  // namespace corvane::redaction
