// The plain access-token files of older clients (`access_token`, `access_token_expires_at`,
// `expires_at` in the data folder): recovering a legacy token's expiry, testing for and removing
// the files; the change test of a token commit; the Unix clock; and the classifiers that find
// authentication and permission failures in provisioning API error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace corvane::client {

struct LegacyAccessToken {
  std::string token;            // trimmed
  std::int64_t expires_at = 0;  // Unix seconds; 0 when none is found
};

struct StoredAccessToken {
  std::string token;
  std::int64_t expires_at = 0;
};

// The payload object of a JWT, decoded without verifying anything; nothing on any failure.
std::optional<OrderedJson> decode_jwt_payload(std::string_view token);

// Blocking (reads `access_token_expires_at`).
LegacyAccessToken read_legacy_access_token_expiry(std::string_view token);
bool legacy_access_token_files_exist();
// Up to three attempts (50 ms and 100 ms apart); the last attempt's failures joined by "; ".
Status remove_legacy_access_token_files();

bool access_token_needs_write(const std::optional<StoredAccessToken>& stored, std::string_view token,
                              std::int64_t expires_at);

std::uint64_t unix_time_now();

bool contains_status_code(std::string_view text, std::string_view code);
bool is_auth_expired_error(std::string_view text);
bool is_forbidden_error(std::string_view text);

}  // namespace corvane::client
