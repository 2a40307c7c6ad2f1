/*
 * Splits URL text into the fields of a Url, writes those fields back as text, and adds
 * form-encoded pairs to a query. parse_url cuts the text from its outer ends inward and passes
 * each part through a character check with its own allowed set, so the first part that fails ends
 * the parse with an error. Percent-escapes are checked for form but stored undecoded, which lets
 * the writing methods join the fields without encoding them again. parse_http_url puts stricter
 * rules on top of parse_url.
 */
#include "net/url.h"

#include <algorithm>
#include <charconv>

#include "base/redaction.h"

namespace corvane::net {

namespace {

bool is_alpha(char c) noexcept {
  // Plain ASCII ranges rather than std::isalpha, which depends on the locale and is undefined for
  // negative char values.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_unreserved(char c) noexcept {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) noexcept {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
// pchar without the percent-escape, which is checked separately.
bool is_pchar(char c) noexcept {
  return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@';
}

// Every character is allowed by `allowed` or starts a well-formed "%XX" escape.
template <typename Allowed>
Status check_chars(std::string_view part, std::string_view what, Allowed allowed) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      // Both digits must lie inside the part: "%20" has size 3 and passes at i = 0, while "%2" has
      // size 2 and fails before part[i + 2] is read.
      if (i + 2 >= part.size() || !is_hex(part[i + 1]) || !is_hex(part[i + 2])) {
        return Error("malformed percent-escape in the " + std::string(what));
      }
      i += 2;
      continue;
    }
    if (!allowed(c)) {
      // char may be signed; without the cast a byte from 0x80 up could be negative and count as a
      // control character.
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7f)
        return Error("the " + std::string(what) + " contains a space, control or non-ASCII byte");
      return Error("the " + std::string(what) + " contains the character '" + std::string(1, c) +
                   "', which is not allowed there");
    }
  }
  return {};
}

Status check_ipv6(std::string_view host) {
  // "::" may stand only once. Without one, both searches give npos and compare equal; ":::" is
  // refused because they find positions 0 and 1.
  if (host.empty() || host.find("::") != host.rfind("::")) return Error("invalid IPv6 address");
  if (!std::all_of(host.begin(), host.end(), [](char c) { return is_hex(c) || c == ':' || c == '.'; })) {
    return Error("invalid IPv6 address");
  }
  if (std::count(host.begin(), host.end(), ':') < 2) return Error("invalid IPv6 address");
  return {};
}

}  // namespace

std::uint16_t Url::port_or_default() const noexcept {
  if (port) return *port;
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::string Url::authority() const {
  // parse_url stores an IPv6 host without its brackets. They go back on here, or the address's own
  // colons would run into the port's.
  std::string out = host_is_ipv6() ? "[" + host + "]" : host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::request_target() const {
  std::string out = path.empty() ? "/" : path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::to_string() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += authority();
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Leaves out the user information, query and fragment; the path stays in full.
std::string Url::redacted() const {
  return scheme + "://" + authority() + path;
}

void Url::append_query_pairs(const QueryPairs& pairs) {
  if (pairs.empty()) return;
  std::string encoded = form_urlencode_pairs(pairs);
  if (query && !query->empty()) {
    *query += "&" + encoded;
  } else {
    query = std::move(encoded);
  }
}

Result<Url> parse_url(std::string_view text) {
  auto fail = [&](std::string why) { return Error("invalid URL: " + why); };
  if (text.empty()) return fail("empty text");

  Url url;
  const auto colon = text.find(':');
  // "localhost:8080" passes here with "localhost" as its scheme and fails below for want of "//".
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return fail("missing scheme");
  const std::string_view scheme = text.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(),
                   [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; })) {
    return fail("invalid scheme");
  }
  url.scheme = ascii_lowercase(scheme);
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return fail("missing \"//\" after the scheme");
  rest.remove_prefix(2);

  // Fragment and query first: '#' ends everything, '?' ends the path.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (auto s =
            check_chars(fragment, "fragment", [](char c) { return is_pchar(c) || c == '/' || c == '?'; });
        !s) {
      return fail(s.error().message());
    }
    url.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    const std::string_view query = rest.substr(q + 1);
    if (auto s = check_chars(query, "query", [](char c) { return is_pchar(c) || c == '/' || c == '?'; });
        !s) {
      return fail(s.error().message());
    }
    url.query = std::string(query);
    rest = rest.substr(0, q);
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (auto s = check_chars(path, "path", [](char c) { return is_pchar(c) || c == '/'; }); !s) {
    return fail(s.error().message());
  }
  url.path = std::string(path);

  // With several '@' the last one ends the user information; the earlier ones then fail its check,
  // so "a@b@h" is refused.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (auto s = check_chars(userinfo, "user information",
                             [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; });
        !s) {
      return fail(s.error().message());
    }
    url.userinfo = std::string(userinfo);
    authority = authority.substr(at + 1);
  }

  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 address");
    host = authority.substr(1, close - 1);
    if (auto s = check_ipv6(host); !s) return fail(s.error().message());
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("unexpected text after the IPv6 address");
      port = after.substr(1);
      has_port = true;
    }
  } else {
    // Without a colon pc is npos and substr takes the whole authority. An IPv6 address without
    // brackets is refused, because ':' is not allowed in this host.
    const auto pc = authority.rfind(':');
    host = authority.substr(0, pc);
    if (pc != std::string_view::npos) {
      port = authority.substr(pc + 1);
      has_port = true;
    }
    if (auto s = check_chars(host, "host", [](char c) { return is_unreserved(c) || is_sub_delim(c); }); !s) {
      return fail(s.error().message());
    }
  }
  url.host = ascii_lowercase(host);

  if (has_port) {
    // A colon with nothing after it is an error, not a missing port. Five digits give at most
    // 99999, which fits in value, so from_chars cannot overflow and its result needs no check.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) {
      return fail("invalid port number");
    }
    unsigned value = 0;
    std::from_chars(port.data(), port.data() + port.size(), value);
    if (value > 65535) return fail("invalid port number");
    url.port = static_cast<std::uint16_t>(value);
  }
  return url;
}

Result<Url> parse_http_url(std::string_view text) {
  CORVANE_TRY(Url url, parse_url(text));
  if (url.scheme != "http" && url.scheme != "https") {
    return Error("invalid URL: unsupported scheme \"" + url.scheme + "\" (expected http or https)");
  }
  if (url.host.empty()) return Error("invalid URL: empty host");
  return url;
}

}  // namespace corvane::net
