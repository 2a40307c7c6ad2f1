#include "base/redaction.h"

#include <cstdint>

#include "base/utf8.h"

namespace corvane {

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

bool has_sensitive_marker(std::string_view text) {
  return contains_marker(text, kSensitiveMarkers);
}

std::string redact_sensitive_line(std::string_view line) {
  return has_sensitive_marker(line) ? std::string(kRedactedLine) : std::string(line);
}

std::string sanitize_control_characters(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t code_point = 0;
    const std::size_t length = decode_utf8(text, i, code_point);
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

std::string redact_panic_payload(std::string_view payload) {
  const std::string clean = sanitize_control_characters(payload);
  if (has_sensitive_marker(clean)) return std::string(kRedactedPanicPayload);
  return truncate_chars(clean, kPanicPayloadMaxChars);
}

}  // namespace corvane
