#include "diagnostics/support_text.h"

#include <array>
#include <cstdint>

#include "base/redaction.h"
#include "base/utf8.h"
#include "platform/file_system.h"

namespace corvane::client {
namespace {

// Tested against the lower-cased line, in this order.
constexpr std::array<std::string_view, 24> kSupportMarkers = {
    "authorization:", "bearer ",      "access_token", "accesstoken", "refresh_token",
    "refreshtoken",   "id_token",     "idtoken",      "api_key",     "apikey",
    "client_secret",  "clientsecret", "password",     "private key", "private_key",
    "-----begin",     "jwt=",         "token=",       "cvlink_",     "x-corvane-device-assertion",
    "?code=",         "&code=",       "?state=",      "&state="};

constexpr std::size_t kCompactTokenMinBytes = 40;
constexpr std::size_t kCompactTokenPartMinBytes = 8;

bool is_token_separator(std::uint32_t code_point) {
  switch (code_point) {
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case ':':
    case '=':
    case '[':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return is_unicode_whitespace(code_point);
  }
}

bool is_base64url_part(std::string_view part) {
  if (part.size() < kCompactTokenPartMinBytes) return false;
  for (char c : part) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A signed JSON web token in compact form: three base64url parts of 8 bytes or more, 40 in all.
bool is_compact_token(std::string_view token) {
  if (token.size() < kCompactTokenMinBytes) return false;
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return false;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return false;
  return is_base64url_part(token.substr(0, first)) &&
         is_base64url_part(token.substr(first + 1, second - first - 1)) &&
         is_base64url_part(token.substr(second + 1));
}

bool holds_compact_token(std::string_view line) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    std::uint32_t code_point = 0;
    std::size_t length = decode_utf8(line, i, code_point);
    if (length == 0) {
      ++i;  // an invalid byte belongs to a token
      continue;
    }
    if (is_token_separator(code_point)) {
      if (is_compact_token(line.substr(start, i - start))) return true;
      start = i + length;
    }
    i += length;
  }
  return is_compact_token(line.substr(start));
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view prefix_at_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Continuation bytes (10xxxxxx) cannot start a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string redact_support_line(std::string_view line) {
  if (contains_marker(line, kSupportMarkers) || has_sensitive_marker(line) || holds_compact_token(line)) {
    return std::string(kSupportRedactedLine);
  }
  return std::string(line);
}

std::vector<std::string_view> split_support_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = feed;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = feed + 1;
  }
  return lines;
}

std::string redact_support_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (std::string_view line : split_support_lines(text)) {
    if (!first) out += "\r\n";
    first = false;
    out += redact_support_line(line);
  }
  return out;
}

std::string cap_diagnostic_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  if (limit < kDiagnosticTruncationMarker.size()) return std::string(prefix_at_boundary(text, limit));
  std::string out(prefix_at_boundary(text, limit - kDiagnosticTruncationMarker.size()));
  out += kDiagnosticTruncationMarker;
  return out;
}

std::string normalize_diagnostic_text(std::string_view raw) {
  const std::string text = to_valid_utf8(raw);
  std::string out;
  std::size_t produced = 0;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size() && produced < kCompactTextMaxChars;) {
    std::uint32_t code_point = 0;
    const std::size_t length = decode_utf8(text, i, code_point);
    if (is_unicode_whitespace(code_point)) {
      pending_space = produced > 0;
    } else {
      if (pending_space) {
        out.push_back(' ');
        ++produced;
        pending_space = false;
        if (produced >= kCompactTextMaxChars) {
          out.pop_back();  // a space as the last character is not produced
          break;
        }
      }
      out.append(text, i, length);
      ++produced;
    }
    i += length;
  }
  return out;
}

bool is_tunneler_log_name(std::string_view name) {
  constexpr std::string_view kPrefix = "ziti-tunneler";
  constexpr std::string_view kSuffix = ".log";
  return name.size() >= kPrefix.size() + kSuffix.size() && name.substr(0, kPrefix.size()) == kPrefix &&
         name.substr(name.size() - kSuffix.size()) == kSuffix;
}

bool is_tunneler_log_entry(const std::filesystem::path& path) {
  auto metadata = platform::link_metadata(path);
  if (!metadata || metadata->type == platform::FileType::directory ||
      metadata->type == platform::FileType::symlink) {
    return false;
  }
  const std::string name = path.filename().string();
  return is_valid_utf8(name) && is_tunneler_log_name(name);
}

}  // namespace corvane::client
