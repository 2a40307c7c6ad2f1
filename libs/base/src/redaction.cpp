#include "base/redaction.h"

#include <cstdint>

namespace corvane {
namespace {

// Length of the UTF-8 sequence at `i`, or 0 when the bytes there are not a valid sequence.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i, std::uint32_t& code_point) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length = 0;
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
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i + k) & 0x3f);
  }
  if (code_point < min || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string ascii_lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool contains_marker(std::string_view text, std::span<const std::string_view> markers) {
  const std::string lower = ascii_lowercase(text);
  for (const auto marker : markers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool has_sensitive_marker(std::string_view text) { return contains_marker(text, kSensitiveMarkers); }

std::string redact_sensitive_line(std::string_view line) {
  return has_sensitive_marker(line) ? std::string(kRedactedLine) : std::string(line);
}

std::string sanitize_control_characters(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t code_point = 0;
    const std::size_t length = utf8_sequence_length(text, i, code_point);
    if (length == 0) {
      clean += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    if (code_point <= 0x1f || (code_point >= 0x7f && code_point <= 0x9f)) {
      clean += ' ';
    } else {
      clean.append(text.substr(i, length));
    }
    i += length;
  }
  return clean;
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < max_chars; ++count) {
    std::uint32_t code_point = 0;
    const std::size_t length = utf8_sequence_length(text, i, code_point);
    i += length == 0 ? 1 : length;
  }
  return std::string(text.substr(0, i));
}

std::string redact_panic_payload(std::string_view payload) {
  const std::string clean = sanitize_control_characters(payload);
  if (has_sensitive_marker(clean)) return std::string(kRedactedPanicPayload);
  return truncate_chars(clean, kPanicPayloadMaxChars);
}

}  // namespace corvane
