/*
 * Decodes, encodes, checks and repairs UTF-8. The functions that walk a text all step by the
 * length decode_utf8 returns and differ in what they do when it returns 0 for a malformed
 * sequence. Those that carry on then step over a single byte, so they come to an end on any input.
 */
#include "base/utf8.h"

namespace corvane {

// The offset must lie inside the text. When the result is 0, `code_point` may hold a partial value
// and must not be used.
std::size_t decode_utf8(std::string_view text, std::size_t offset, std::uint32_t& code_point) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(offset);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length = 0;
  // The smallest code point that needs this length. It refuses overlong forms: C0 80 decodes to 0,
  // which is below 0x80.
  std::uint32_t min = 0;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, code_point = lead & 0x1f, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, code_point = lead & 0x0f, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, code_point = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (offset + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(offset + k) & 0xc0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(offset + k) & 0x3f);
  }
  if (code_point < min || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) {
    return 0;
  }
  return length;
}

// Does not check its input: a surrogate would come out as three bytes that decode_utf8 refuses.
// U+20AC becomes E2 82 AC.
void append_utf8(std::uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t code_point = 0;
    const std::size_t length = decode_utf8(text, i, code_point);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t code_point = 0;
    const std::size_t length = decode_utf8(text, i, code_point);
    if (length == 0) {
      // Writes U+FFFD for one byte and tries again at the next, so E2 82 before an "A" gives two
      // replacement characters and then the "A". The result can be longer than the input.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

bool is_unicode_whitespace(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Starts past the end to mean that nothing but blanks has been seen. Malformed bytes count as
  // text and are kept.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t code_point = 0;
    std::size_t length = decode_utf8(text, i, code_point);
    const bool blank = length != 0 && is_unicode_whitespace(code_point);
    if (length == 0) length = 1;
    if (!blank) {
      if (begin == text.size()) begin = i;
      // Moves only on non-blanks, so inner blanks stay and trailing ones fall away.
      end = i + length;
    }
    i += length;
  }
  return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

// Counts code points, and each malformed byte as one, so a valid sequence is never cut: "a€b"
// limited to 2 keeps four bytes.
std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < max_chars; ++count) {
    std::uint32_t code_point = 0;
    const std::size_t length = decode_utf8(text, i, code_point);
    i += length == 0 ? 1 : length;
  }
  return std::string(text.substr(0, i));
}

}  // namespace corvane
