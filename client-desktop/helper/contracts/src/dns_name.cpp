/*
 * Checks that a text is an ASCII host name, after removing surrounding whitespace and trailing
 * dots. What remains is limited in total length and then checked label by label.
 */
#include "helper_contracts/dns_name.h"

#include "base/utf8.h"

namespace corvane::helper {

namespace {

constexpr std::size_t kMaxNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  // A hyphen is allowed inside a label, as in "xn--fiqs8s", but not at either end.
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!is_label_byte(c)) return false;
  }
  return true;
}

}  // namespace

bool is_valid_dns_name(std::string_view text) {
  std::string_view name = trim_unicode_whitespace(text);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // The limit applies after trimming, so a 253-byte name followed by a dot still passes, while
  // "..." ends up empty and fails.
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  if (name.find("..") != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_valid_label(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace corvane::helper
