/*
 * Checks an address by hand, much as the WHATWG URL parser does, and reports its scheme and
 * whether it has a host, credentials, a query and a fragment. parse_address cleans the text, reads
 * the scheme and then takes one of three paths: "file", the other special schemes, or everything
 * else. The last two share the splitting of the authority into user information, host and port.
 * Hosts go to parse_special_host or valid_opaque_host, which rely on the IPv6, IPv4 and punycode
 * checks above them. Invalid input gives an empty result, and no state is kept between calls.
 */
#include "app/address_syntax.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/utf8.h"

namespace corvane::client {
namespace {

// Plain range checks do not depend on the locale and accept negative char values, which bytes from
// 0x80 up can be.
bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Changes ASCII letters only, so the bytes of a multi-byte UTF-8 sequence pass through untouched.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// The caller must have checked is_ascii_hex first; other characters give meaningless values.
int hex_value(char c) {
  return is_ascii_digit(c) ? c - '0' : lower(c) - 'a' + 10;
}

// Compares exactly, so the scheme must already be in lower case, as parse_address stores it.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Code points no host may contain.
bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// ... and no domain: the above, the other C0 controls, "%" and U+007F.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// A "%" without two hex digits after it stays as it is. The text is decoded once: "%2541" becomes
// "%41", not "A".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// An IPv6 address in brackets, without them.
bool valid_ipv6(std::string_view input) {
  std::array<std::uint32_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t i = 0;
  // Reading past the end gives a NUL, which matches none of the characters looked for, so the code
  // below can look ahead without bounds checks.
  auto at = [&](std::size_t k) -> char { return k < input.size() ? input[k] : '\0'; };
  // A leading colon is valid only as "::". The run it stands for takes up one piece, and
  // `compress` remembers the place.
  if (at(i) == ':') {
    if (at(i + 1) != ':') return false;
    i += 2;
    compress = ++piece;
  }
  while (i < input.size()) {
    // Eight pieces are already filled and text is left over.
    if (piece == 8) return false;
    if (at(i) == ':') {
      // A second "::" would leave the length of both runs open.
      if (compress != -1) return false;
      ++i;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    // Takes at most four digits. A fifth, as in "12345::", is then neither ":" nor "." and fails
    // below.
    while (length < 4 && i < input.size() && is_ascii_hex(input[i])) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(input[i]));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return false;
      i -= static_cast<std::size_t>(length);
      // The IPv4 form needs two free pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (i < input.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(i) == '.' && numbers_seen < 4) {
            ++i;
          } else {
            return false;
          }
        }
        if (!is_ascii_digit(at(i))) return false;
        while (is_ascii_digit(at(i))) {
          int number = at(i) - '0';
          if (ipv4_piece == -1) {
            // A first digit of 0 must stand alone: "0" is accepted, "01" is refused by the next
            // branch.
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return false;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return false;
          ++i;
        }
        address[static_cast<std::size_t>(piece)] =
            address[static_cast<std::size_t>(piece)] * 0x100 + static_cast<std::uint32_t>(ipv4_piece);
        ++numbers_seen;
        // Two decimal numbers share one 16-bit piece, so the index moves on after the second and
        // the fourth.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (at(i) == ':') {
      ++i;
      // A single colon at the end, as in "1:", announces a piece that never comes. For "1::" the
      // second colon is still there and is handled by the next round.
      if (i >= input.size()) return false;
    } else if (i < input.size()) {
      return false;
    }
    address[static_cast<std::size_t>(piece)] = value;
    ++piece;
  }
  if (compress != -1) return true;  // the compressed run fills the rest (it may be empty)
  return piece == 8;
}

// The value of one part of an IPv4 address ("0x1f", "017", "31"); nothing when it is not a
// number. Values beyond 2^32 are reported as 2^32 + 1 (too big for every use).
std::optional<std::uint64_t> ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // "0x" alone leaves no digits and counts as 0. A lone "0" stays decimal, while "08" is read as
  // octal and refused for its 8.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    int digit = -1;
    if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    // Capping at every step keeps the product far below the 64-bit limit however many digits
    // follow.
    value =
        std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                                (std::uint64_t{1} << 32) + 1);
  }
  return value;
}

// Returns at least one part: "" gives one empty part and "a." gives "a" and an empty one. The
// parts are views, so `text` must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Whether a domain is to be read as an IPv4 address: its last part (a trailing empty one
// aside) is a number.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ipv4_number(part);
    if (!number) return false;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return false;
  }
  return numbers.back() < (std::uint64_t{1} << (8 * (5 - numbers.size())));
}

// The full stop's look-alikes that domain names take as ".".
std::string map_dots(std::string_view domain) {
  std::string out;
  for (std::size_t i = 0; i < domain.size();) {
    std::uint32_t code_point = 0;
    std::size_t length = decode_utf8(domain, i, code_point);
    // Step over an undecodable byte, as a length of 0 would keep the loop in place.
    if (length == 0) length = 1;
    if (code_point == 0x3002 || code_point == 0xFF0E || code_point == 0xFF61) {
      out.push_back('.');
    } else {
      out.append(domain.substr(i, length));
    }
    i += length;
  }
  return out;
}

// Decodes one punycode label (the part after "xn--"); false when it is not valid punycode.
bool valid_punycode(std::string_view input) {
  constexpr std::uint64_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  // The decoder's starting state. For "mnchen-3ya" six basic characters are counted, then the
  // digits 29, 24 and 0 give i = 29 + 24 * 35 = 869. With seven characters, n becomes 128 + 869 /
  // 7 = 252 ("ü") and i becomes 869 % 7 = 1, its position.
  std::uint64_t n = 128, i = 0, bias = 72, output_length = 0;
  std::size_t basic = input.rfind('-');
  std::size_t position = 0;
  if (basic != std::string_view::npos) {
    for (std::size_t k = 0; k < basic; ++k) {
      if (static_cast<unsigned char>(input[k]) >= 0x80) return false;
    }
    output_length = basic;
    position = basic + 1;
  }
  if (position >= input.size())
    return basic != std::string_view::npos && basic > 0;  // only basic code points
  while (position < input.size()) {
    std::uint64_t old_i = i, w = 1;
    for (std::uint64_t k = base;; k += base) {
      if (position >= input.size()) return false;
      char c = lower(input[position++]);
      std::uint64_t digit = 0;
      if (c >= 'a' && c <= 'z') {
        digit = static_cast<std::uint64_t>(c - 'a');
      } else if (is_ascii_digit(c)) {
        digit = static_cast<std::uint64_t>(c - '0') + 26;
      } else {
        return false;
      }
      i += digit * w;
      // A digit that continues the number is at least 1, so `i` grows by at least `w` each time.
      // This limit therefore ends the loop before `w` or `i` can overflow.
      if (i > 0x10FFFF * 64) return false;
      std::uint64_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
      if (digit < t) break;
      w *= base - t;
    }
    ++output_length;
    // Adapts the bias to the size of the last step. The first step is damped much more strongly
    // than the later ones.
    std::uint64_t delta = old_i == 0 ? (i - old_i) / damp : (i - old_i) / 2;
    delta += delta / output_length;
    std::uint64_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    bias = k + (base - tmin + 1) * delta / (delta + skew);
    n += i / output_length;
    i %= output_length;
    // Beyond Unicode, surrogates and C1 controls are no code points of a domain.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF) || n <= 0x9F) return false;
    ++i;
  }
  return true;
}

// The host of a special address: an IPv6 literal, an IPv4 address (in any of its number forms)
// or a domain, percent-escapes decoded first. Returns the host's text, or nothing when invalid.
std::optional<std::string> parse_special_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    // A bracketed literal is checked as written, without percent-decoding, and is returned with
    // its brackets.
    if (input.back() != ']' || input.size() < 2 || !valid_ipv6(input.substr(1, input.size() - 2)))
      return std::nullopt;
    return std::string(input);
  }
  // Decoding must come before the character checks: "a%2Fb" becomes "a/b" and is refused for its
  // slash. The dots are mapped before the split into labels, so the look-alikes separate labels
  // too.
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return std::nullopt;
  domain = map_dots(domain);
  std::string ascii;
  for (char c : domain) ascii.push_back(lower(c));
  if (ascii.empty()) return std::nullopt;
  for (char c : ascii) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  for (std::string_view label : split_dots(ascii)) {
    if (label.size() >= 4 && label.substr(0, 4) == "xn--" && !valid_punycode(label.substr(4)))
      return std::nullopt;
  }
  // A host that ends in a number must be a complete IPv4 address, so "example.1" is invalid and
  // does not fall back to being a domain.
  if (ends_in_a_number(ascii)) {
    if (!valid_ipv4(ascii)) return std::nullopt;
  }
  return ascii;
}

// The host of a non-special address: an IPv6 literal or any text without the forbidden host
// code points (it may be empty).
bool valid_opaque_host(std::string_view input) {
  // Unlike a special host, this text is not decoded, so a "%" may stand in it.
  if (!input.empty() && input.front() == '[') {
    return input.back() == ']' && input.size() >= 2 && valid_ipv6(input.substr(1, input.size() - 2));
  }
  return std::none_of(input.begin(), input.end(),
                      [](char c) { return is_forbidden_host_char(static_cast<unsigned char>(c)); });
}

// A Windows drive letter as a file address's "host": "C:" or "C|".
bool is_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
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
  // `rest` and the views cut from it point into `text`, which must not change from here on.
  std::string_view rest = std::string_view(text).substr(colon + 1);
  const bool special = is_special(parts.scheme);
  // A backslash counts as a slash in special addresses only.
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  // Where the authority ends, if there is one; query and fragment follow the path.
  auto mark_query_and_fragment = [&](std::string_view tail) {
    // The fragment is cut off first, so a "?" behind the "#" does not count as a query: "/a#b?c"
    // has a fragment only.
    std::size_t hash = tail.find('#');
    if (hash != std::string_view::npos) {
      parts.has_fragment = true;
      tail = tail.substr(0, hash);
    }
    parts.has_query = tail.find('?') != std::string_view::npos;
  };

  if (parts.scheme == "file") {
    std::size_t slashes = 0;
    while (slashes < rest.size() && slashes < 2 && is_slash(rest[slashes])) ++slashes;
    if (slashes < 2) {
      mark_query_and_fragment(rest);
      return parts;  // a path only: no host
    }
    rest.remove_prefix(2);
    std::size_t host_end = 0;
    while (host_end < rest.size() && !is_slash(rest[host_end]) && rest[host_end] != '?' &&
           rest[host_end] != '#') {
      ++host_end;
    }
    std::string_view host = rest.substr(0, host_end);
    mark_query_and_fragment(rest.substr(host_end));
    if (host.empty() || is_drive_letter(host)) return parts;
    auto parsed = parse_special_host(host);
    if (!parsed) return std::nullopt;
    // "localhost" means this machine, so it is reported like a file address without a host.
    parts.has_host = *parsed != "localhost";
    return parts;
  }

  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
  } else {
    mark_query_and_fragment(rest);
    return parts;  // an opaque or path-only address: no host
  }

  std::size_t authority_end = 0;
  while (authority_end < rest.size() && !is_slash(rest[authority_end]) && rest[authority_end] != '?' &&
         rest[authority_end] != '#') {
    ++authority_end;
  }
  std::string_view authority = rest.substr(0, authority_end);
  mark_query_and_fragment(rest.substr(authority_end));

  // User information runs to the last "@"; an earlier "@" belongs to it.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    parts.has_credentials = !userinfo.empty() && userinfo != ":";
    authority = authority.substr(at + 1);
    if (authority.empty()) return std::nullopt;
  }

  // Host, then an optional port; a ":" inside brackets belongs to an IPv6 literal.
  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  std::string_view host = authority.substr(0, port_colon);
  if (port_colon != std::string_view::npos) {
    if (host.empty()) return std::nullopt;
    std::string_view port = authority.substr(port_colon + 1);
    if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return std::nullopt;
    // Leading zeros are dropped before the length check, so "00000080" is port 80. An empty port,
    // as in "host:", passes as "0". At most five digits reach stoul, which keeps it from throwing
    // for a huge number.
    std::size_t digits = port.find_first_not_of('0');
    std::string_view significant = digits == std::string_view::npos ? "0" : port.substr(digits);
    if (significant.size() > 5 || std::stoul(std::string(significant)) > 65535) return std::nullopt;
  }
  if (special) {
    auto parsed = parse_special_host(host);
    if (!parsed) return std::nullopt;
    parts.has_host = true;
    return parts;
  }
  if (host.empty() && at != std::string_view::npos) return std::nullopt;
  if (!valid_opaque_host(host)) return std::nullopt;
  parts.has_host = !host.empty();
  return parts;
}

}  // namespace corvane::client
