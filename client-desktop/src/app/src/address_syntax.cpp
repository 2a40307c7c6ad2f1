#include "app/address_syntax.h"

#include <algorithm>

namespace corvane::client {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Code points a domain may not contain (the standard's forbidden domain code points; a
// percent-escape is left to the decoder, so "%" passes here).
bool is_forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool valid_ipv6_literal(std::string_view inner) {
  if (inner.empty()) return false;
  return std::all_of(inner.begin(), inner.end(), [](char c) {
    return is_ascii_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.';
  }) && inner.find(':') != std::string_view::npos;
}

}  // namespace

std::optional<AddressParts> parse_address(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and line breaks removed.
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string text;
  for (char c : raw.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }

  AddressParts parts;
  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    parts.scheme.push_back(lower(c));
  }
  std::string_view rest = std::string_view(text).substr(colon + 1);

  // Query and fragment, wherever they start.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.has_query = true;
    rest = rest.substr(0, question);
  }

  bool special = is_special(parts.scheme);
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
  } else {
    return parts;  // an opaque or path-only address: no host
  }
  if (parts.scheme == "file") {
    // File addresses take their host loosely; they fail the scheme check anyway.
    parts.has_host = !rest.empty();
    return parts;
  }

  std::size_t authority_end = rest.find_first_of(special ? "/\\" : "/");
  std::string_view authority = rest.substr(0, authority_end);
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    parts.has_credentials = at > 0;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos || !valid_ipv6_literal(host.substr(1, close - 1))) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty()) {
      if (port.front() != ':') return std::nullopt;
      port.remove_prefix(1);
    }
  } else if (std::size_t p = host.find(':'); p != std::string_view::npos) {
    port = host.substr(p + 1);
    host = host.substr(0, p);
  }
  if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return std::nullopt;
  if (!port.empty()) {
    std::size_t digits = port.find_first_not_of('0');
    std::string_view significant = digits == std::string_view::npos ? "0" : port.substr(digits);
    if (significant.size() > 5 || std::stoul(std::string(significant)) > 65535) return std::nullopt;
  }
  if (host.empty()) {
    if (special) return std::nullopt;
    return parts;
  }
  if (host.front() != '[') {
    for (char c : host) {
      if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
    }
  }
  parts.has_host = true;
  return parts;
}

}  // namespace corvane::client
