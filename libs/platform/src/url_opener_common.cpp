/*
 * Decides whether an address may go to the system's opener, in steps that each refuse it or pass
 * it on: forbidden bytes first, then the form of the scheme, then the parts of a file address.
 * Addresses of other schemes are accepted after the second step. Whether a folder exists is asked
 * of the caller's function, which gets the decoded path, so the rules here stay the same on both
 * systems.
 */
#include "url_opener_common.h"

#include "platform/os_error.h"

namespace corvane::platform {
namespace {

bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error refused(std::string_view why) {
  return make_os_error(os_error::kInvalidParameter).context(why);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

Result<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" at the end is refused, while "%41" gives 4 * 16 +
    // 1 = 65, the letter A.
    const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) return refused("a file address with a broken percent escape");
    const char decoded = static_cast<char>(high * 16 + low);
    // A NUL would cut the path short for a call that takes a C string, so another folder than the
    // one named would be looked at.
    if (decoded == '\0') return refused("a file address with a NUL");
    out += decoded;
    i += 2;
  }
  return out;
}

}  // namespace

Status check_openable_address(std::string_view url, LocalFolderCheck is_local_folder) {
  for (char c : url) {
    // A plain char may be negative from 0x80 on and would then count as below 0x21.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == 0x7F || c == '"') {
      return refused("the opener takes no white space, control character or double quote");
    }
  }
  const std::size_t colon = url.find(':');
  // A colon at index 1 is refused, so the drive of "C:\dir" does not pass for a scheme. An empty
  // address has no colon and returns before url[0] is read.
  if (colon == std::string_view::npos || colon < 2 || !ascii_letter(url[0])) {
    return refused("the opener opens absolute addresses only");
  }
  for (char c : url.substr(0, colon)) {
    if (!ascii_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return refused("the opener opens absolute addresses only");
    }
  }
  if (!equals_ignoring_case(url.substr(0, colon), "file")) return {};

  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return refused("a file address without an authority");
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  // The path keeps its slash: "server/share" splits into the host "server" and the path "/share".
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (path.empty()) return refused("a file address without a path");
  // Looked for before decoding, so "%3F" and "%23" can still stand for these characters in a
  // folder's name.
  if (path.find_first_of("?#") != std::string_view::npos) return refused("a file address with a query");
  CORVANE_TRY(std::string decoded, percent_decoded(path));
  if (!host.empty() && !equals_ignoring_case(host, "localhost")) {
    CORVANE_TRY(std::string decoded_host, percent_decoded(host));
    decoded = "//" + decoded_host + decoded;
  }
  if (!is_local_folder(decoded)) return refused("a file address opens a folder that exists");
  return {};
}

}  // namespace corvane::platform
