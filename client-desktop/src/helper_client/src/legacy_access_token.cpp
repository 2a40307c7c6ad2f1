/*
 * Reads and removes the access token files of an older storage form and classifies error texts
 * about authentication. The expiry comes from its own file when that holds a number, and otherwise
 * from the "exp" claim in the token's payload, which is decoded leniently but must be strict JSON.
 * The text classifiers lower the case of their input and then look for key words or for a status
 * code that follows a fitting word.
 */
#include "helper_client/legacy_access_token.h"

#include "helper_client/within.h"

#include <array>
#include <charconv>
#include <chrono>
#include <thread>

#include "base/base64url.h"
#include "base/redaction.h"
#include "base/utf8.h"
#include "files/app_data_dir.h"
#include "platform/file_system.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 3> kLegacyFiles = {"access_token", "access_token_expires_at",
                                                          "expires_at"};

// The JWT payload part as the base decoder takes it. Token producers differ in small ways, and a
// payload is read leniently: white space (tab, line feed, carriage return, space) is skipped, the
// first "=" ends the text, the standard alphabet's "+" and "/" stand for "-" and "_", and leftover
// bits of a last partial group are dropped. Any other character gives nothing.
std::optional<std::string> decode_lenient_base64url(std::string_view text) {
  std::string digits;
  digits.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '=') break;
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    digits.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  // Only whole bytes count; completing the last group with zero digits makes it decodable
  // without changing the bytes before its leftover bits.
  const std::size_t whole_bytes = digits.size() * 3 / 4;
  digits.append((4 - digits.size() % 4) % 4, 'A');
  auto bytes = base64url_decode(digits);
  if (!bytes) return std::nullopt;
  // With 13 digits, whole_bytes is 13 * 3 / 4 = 9. Three "A" make 16 digits, which decode to 12
  // bytes, and the cut keeps the first 9.
  bytes->resize(whole_bytes);
  return std::move(*bytes);
}

// Takes one leading "+", which from_chars does not accept itself. The number must fill the whole
// text, so "12x", an empty text and a value beyond 64 bits give nothing.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool is_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

// Takes the part between the first two dots, or all that follows the first dot when there is no
// second. Anything but a JSON object gives nothing.
std::optional<OrderedJson> decode_jwt_payload(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  const std::string_view part =
      token.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  auto bytes = decode_lenient_base64url(part);
  if (!bytes) return std::nullopt;
  auto parsed = parse_json_strict(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The expiry file wins over the token. When neither gives a number, expires_at keeps its initial
// value.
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
      // An unsigned claim above INT64_MAX would turn negative in the cast, so it is ignored. The
      // JSON library also counts unsigned values as integers, which is why the second branch
      // excludes them; fractions and strings match neither branch.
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
    // Each round tries all the files again, so only failures of the last round are reported.
    errors.clear();
    for (auto name : kLegacyFiles) {
      if (auto deleted = delete_app_data_file(name); !deleted) {
        if (!errors.empty()) errors += "; ";
        errors += deleted.error().message();
      }
    }
    if (errors.empty()) return {};
    // There are two pauses for three rounds, 150 ms at most; no pause follows the last round.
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
  // A clock set before 1970 gives a negative count, which would become a huge number in the
  // unsigned result.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Matches when the code is the whole text or follows one of the known words. The words are
// compared in lower case, so callers lower the text first.
bool contains_status_code(std::string_view text, std::string_view code) {
  std::string_view trimmed = text;
  while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed == code) return true;
  if (code.empty()) return false;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  constexpr std::array<std::string_view, 7> kPrefixes = {"http", "http status", "status",  "status code",
                                                         "api",  "api error",   "response"};
  for (std::size_t at = text.find(code); at != std::string_view::npos; at = text.find(code, at + 1)) {
    // A code at the very start has no word before it, and a digit on either side makes it part of
    // a longer number, as in 1401 or 4010.
    if (at == 0 || is_digit(text[at - 1])) continue;
    const std::size_t end = at + code.size();
    if (end < text.size() && is_digit(text[end])) continue;
    std::size_t walk = at;
    // Steps back over white space and punctuation to the end of the word before. In "status code
    // (401)" it goes from 13 to 11, which leaves "status code".
    while (walk > 0 && (is_space(text[walk - 1]) ||
                        std::string_view(":=()[]-").find(text[walk - 1]) != std::string_view::npos)) {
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
  return lowered.find("auth_expired") != std::string::npos ||
         lowered.find("unauthorized") != std::string::npos ||
         lowered.find("not authenticated") != std::string::npos || contains_status_code(lowered, "401");
}

bool is_forbidden_error(std::string_view text) {
  const std::string lowered = ascii_lowercase(text);
  return lowered.find("forbidden") != std::string::npos || contains_status_code(lowered, "403");
}

}  // namespace corvane::client
