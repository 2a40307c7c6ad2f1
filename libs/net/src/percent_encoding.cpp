/*
 * Escapes text for URLs and form bodies and turns it back. The encoders go byte by byte and differ
 * in which bytes they keep; the rest become a percent sign and two uppercase hex digits. Both
 * decoders share one loop and differ only in whether a plus sign means a space.
 */
#include "net/percent_encoding.h"

namespace corvane::net {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_unreserved(char c) noexcept {
  return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_escape(std::string& out, char c) {
  // Where char is signed, a byte such as 0xE9 is negative and its shift would index before the
  // table; unsigned, it gives 14 and 9, so %E9.
  const auto u = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[u >> 4];
  out += kHex[u & 0x0f];
}

template <typename Keep>
std::string encode_with(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (keep(c)) {
      out += c;
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

Result<std::string> decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A digit past the end counts as -1, so a text cut off after "%4" fails like one with a
      // wrong digit.
      const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Error("malformed percent-escape at offset " + std::to_string(i));
      }
      out += static_cast<char>((hi << 4) | lo);
      // Steps over both digits, so output is not decoded again: "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text, std::string_view also_keep) {
  return encode_with(text,
                     [&](char c) { return is_unreserved(c) || also_keep.find(c) != std::string_view::npos; });
}

std::string percent_encode_path_segment(std::string_view segment) {
  return encode_with(segment, is_unreserved);
}

std::string percent_encode_query_component(std::string_view component) {
  return encode_with(component, is_unreserved);
}

// Keeps '*' but escapes '~', the reverse of is_unreserved; a literal plus becomes %2B, so
// form_urldecode can tell it from a space.
std::string form_urlencode(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (char c : component) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

std::string form_urlencode_pairs(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

Result<std::string> percent_decode(std::string_view text) {
  return decode(text, false);
}

Result<std::string> form_urldecode(std::string_view component) {
  return decode(component, true);
}

Result<QueryPairs> parse_form_urlencoded(std::string_view text) {
  QueryPairs pairs;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    // The last piece needs its own case: npos + 1 wraps to 0, and the loop would never end.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    // Splitting comes before decoding, so an escaped %26 or %3D stays inside its name or value.
    // Only the first '=' divides: "a=b=c" gives a and b=c.
    const auto eq = piece.find('=');
    CORVANE_TRY(std::string name, form_urldecode(piece.substr(0, eq)));
    std::string value;
    if (eq != std::string_view::npos) {
      CORVANE_TRY(value, form_urldecode(piece.substr(eq + 1)));
    }
    pairs.emplace_back(std::move(name), std::move(value));
  }
  return pairs;
}

}  // namespace corvane::net
