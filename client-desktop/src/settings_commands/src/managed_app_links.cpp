/*
 * Decides whether a link may go to the system shell and passes the accepted ones on unchanged.
 * open_managed_app_url runs the checks first and calls the shell function only when they succeed.
 * That function answers in the old ShellExecute convention, where values up to 32 mean failure;
 * shell_open_url translates the platform opener's result into it, so a replacement function in a
 * test is judged by the same rule.
 */
#include "settings_commands/managed_app_links.h"

#include <string>

#include "platform/url_opener.h"

namespace corvane::client {
namespace {

constexpr int kNoAssociation = 1155;              // ERROR_NO_ASSOCIATION
constexpr std::int64_t kShellNoAssociation = 31;  // SE_ERR_NOASSOC
// Stands for success: the caller only tests for a value above 32, and 33 is the smallest one.
constexpr std::int64_t kShellAccepted = 33;

bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Control characters, the space, DEL, the C1 controls (U+0080 to U+009F as UTF-8: C2 80..C2 9F)
// and the backslash.
bool has_forbidden_character(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below 0x21
    // and make every non-ASCII link fail.
    const auto byte = static_cast<unsigned char>(url[i]);
    if (byte < 0x21 || byte == 0x7F || byte == '\\') return true;
    // Only the pair is forbidden: C2 85 is refused, while C3 A9 (é) passes.
    if (byte == 0xC2 && i + 1 < url.size()) {
      const auto next = static_cast<unsigned char>(url[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool valid_scheme(std::string_view scheme) {
  // The length limits are inclusive: one letter is refused, 2 to 32 characters pass, 33 are
  // refused.
  if (scheme.size() < 2 || scheme.size() > 32 || !ascii_letter(scheme.front())) return false;
  for (char c : scheme) {
    if (!ascii_letter(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::int64_t shell_open_url(std::string_view url) {
  auto opened = platform::open_url_in_default_browser(url);
  if (opened) return kShellAccepted;
  const auto code = opened.error().os_code();
  if (!code) return 0;
  if (*code == kNoAssociation) return kShellNoAssociation;
  // Small system errors keep their value, so 2 stays 2. A larger one such as 1200 becomes 0,
  // because above 32 it would read as success.
  if (*code > 0 && *code <= 32) return *code;
  return 0;
}

Status check_managed_app_url(std::string_view url) {
  if (url.empty() || url.size() > kManagedAppUrlLimit) return Error("MANAGED_APP_URL_INVALID_LENGTH");
  if (has_forbidden_character(url)) return Error("MANAGED_APP_URL_INVALID_CHARACTER");
  const auto separator = url.find("://");
  if (separator == std::string_view::npos || separator + 3 == url.size() ||
      !valid_scheme(url.substr(0, separator))) {
    return Error("MANAGED_APP_URL_INVALID_FORMAT");
  }
  const std::string_view scheme = url.substr(0, separator);
  // Whole schemes are compared, so "fileshare" passes although it begins with the blocked "file".
  for (std::string_view blocked : kBlockedManagedAppSchemes) {
    if (equals_ignoring_ascii_case(scheme, blocked)) return Error("MANAGED_APP_URL_SCHEME_REJECTED");
  }
  return ok_status();
}

Status open_managed_app_url(std::string_view url, const ShellOpen& open) {
  CORVANE_TRY_STATUS(check_managed_app_url(url));
  const std::int64_t result = open(url);
  if (result <= 32) return Error("MANAGED_APP_URL_OPEN_FAILED:" + std::to_string(result));
  return ok_status();
}

}  // namespace corvane::client
