/*
 * Finds the first malformed place in a UTF-8 text and describes it with its byte index, or returns
 * nothing when the text is valid. It checks byte ranges without decoding.
 */
#include "base/utf8_check.h"

namespace corvane {

namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

// Allowed range of the second byte of a sequence starting with `lead` (per RFC 3629).
bool second_byte_ok(unsigned char lead, unsigned char b) {
  // The narrower ranges shut out overlong forms (e0, f0), surrogates (ed) and code points above
  // U+10FFFF (f4).
  switch (lead) {
    case 0xe0:
      return in(b, 0xa0, 0xbf);
    case 0xed:
      return in(b, 0x80, 0x9f);
    case 0xf0:
      return in(b, 0x90, 0xbf);
    case 0xf4:
      return in(b, 0x80, 0x8f);
    default:
      return in(b, 0x80, 0xbf);
  }
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view text) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = at(i);
    std::size_t width = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Bytes c0, c1, f5 and above, and stray continuation bytes match no range and leave the width
    // at 0.
    if (in(lead, 0xc2, 0xdf)) {
      width = 2;
    } else if (in(lead, 0xe0, 0xef)) {
      width = 3;
    } else if (in(lead, 0xf0, 0xf4)) {
      width = 4;
    }
    const std::string index = std::to_string(i);
    auto invalid = [&](std::size_t n) {
      return "invalid utf-8 sequence of " + std::to_string(n) + " bytes from index " + index;
    };
    if (width == 0) return invalid(1);
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= text.size()) return "incomplete utf-8 byte sequence from index " + index;
      const unsigned char b = at(i + k);
      const bool ok = k == 1 ? second_byte_ok(lead, b) : in(b, 0x80, 0xbf);
      // The count is that of the good bytes before the bad one: E2 82 41 reports 2 bytes.
      if (!ok) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace corvane
