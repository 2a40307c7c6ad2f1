#include "helper_client/legacy_access_token.h"

#include "helper_client/within.h"

#include <array>
#include <chrono>
#include <charconv>
#include <thread>

#include "base/app_data_dir.h"
#include "base/utf8.h"
#include "platform/file_system.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 3> kLegacyFiles = {"access_token", "access_token_expires_at", "expires_at"};

// base64url without padding (a trailing "=" run is tolerated); nothing for any other character.
std::optional<std::string> decode_base64url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '-') value = 62;
    else if (c == '_') value = 63;
    else return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  if (bits >= 6) return std::nullopt;
  return out;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

std::optional<OrderedJson> decode_jwt_payload(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  const std::string_view part =
      token.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  auto bytes = decode_base64url(part);
  if (!bytes) return std::nullopt;
  auto parsed = parse_json_strict(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

LegacyAccessToken read_legacy_access_token_expiry(std::string_view token) {
  LegacyAccessToken out;
  out.token = std::string(trim_unicode_whitespace(token));
  if (auto text = read_app_data_file("access_token_expires_at"); text && *text) {
    if (auto value = parse_i64(trim_unicode_whitespace(**text))) {
      out.expires_at = *value;
      return out;
    }
  }
  if (auto payload = decode_jwt_payload(out.token)) {
    auto exp = payload->find("exp");
    if (exp != payload->end()) {
      if (exp->is_number_unsigned() && exp->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        out.expires_at = static_cast<std::int64_t>(exp->get<std::uint64_t>());
      } else if (exp->is_number_integer() && !exp->is_number_unsigned()) {
        out.expires_at = exp->get<std::int64_t>();
      }
    }
  }
  return out;
}

bool legacy_access_token_files_exist() {
  const auto dir = app_data_dir_or_temp();
  for (auto name : kLegacyFiles) {
    if (platform::file_metadata(dir / std::string(name))) return true;
  }
  return false;
}

Status remove_legacy_access_token_files() {
  constexpr std::array<std::chrono::milliseconds, 2> kWaits = {50ms, 100ms};
  std::string errors;
  for (std::size_t attempt = 0; attempt < 3; ++attempt) {
    errors.clear();
    for (auto name : kLegacyFiles) {
      if (auto deleted = delete_app_data_file(name); !deleted) {
        if (!errors.empty()) errors += "; ";
        errors += deleted.error().message();
      }
    }
    if (errors.empty()) return {};
    if (attempt < kWaits.size()) std::this_thread::sleep_for(kWaits[attempt]);
  }
  return Error(errors);
}

bool access_token_needs_write(const std::optional<StoredAccessToken>& stored, std::string_view token,
                              std::int64_t expires_at) {
  if (!stored) return true;
  if (stored->token != token) return true;
  return stored->expires_at != expires_at;
}

std::uint64_t unix_time_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool contains_status_code(std::string_view text, std::string_view code) {
  std::string_view trimmed = text;
  while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed == code) return true;
  if (code.empty()) return false;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  constexpr std::array<std::string_view, 7> kPrefixes = {"http", "http status", "status", "status code",
                                                         "api",  "api error",   "response"};
  for (std::size_t at = text.find(code); at != std::string_view::npos; at = text.find(code, at + 1)) {
    if (at == 0 || is_digit(text[at - 1])) continue;
    const std::size_t end = at + code.size();
    if (end < text.size() && is_digit(text[end])) continue;
    std::size_t walk = at;
    while (walk > 0 && (is_space(text[walk - 1]) || std::string_view(":=()[]-").find(text[walk - 1]) != std::string_view::npos)) {
      --walk;
    }
    if (walk == 0) continue;
    const std::string_view prefix = text.substr(0, walk);
    for (auto candidate : kPrefixes) {
      if (prefix.ends_with(candidate)) return true;
    }
  }
  return false;
}

bool is_auth_expired_error(std::string_view text) {
  const std::string lowered = ascii_lowercase(text);
  return lowered.find("auth_expired") != std::string::npos || lowered.find("unauthorized") != std::string::npos ||
         lowered.find("not authenticated") != std::string::npos || contains_status_code(lowered, "401");
}

bool is_forbidden_error(std::string_view text) {
  const std::string lowered = ascii_lowercase(text);
  return lowered.find("forbidden") != std::string::npos || contains_status_code(lowered, "403");
}

}  // namespace corvane::client
