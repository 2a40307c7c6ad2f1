// The JSON records of cvcli's sign-in: the stored sign-in (`auth.json`), the user profile, the
// claims of a token, the token endpoint's replies.
//
// Readers take one whole document: a JSON object, keys matched exactly, unknown keys skipped, a
// known key twice refused, only white space after the object. A refused document gives the
// reader's text (e.g. "missing field `scopes`") and no partial record. Writers give the indented
// text (two spaces per level, every key in record order, absent values as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth_core/record_reader.h"
#include "base/json.h"
#include "base/result.h"
#include "base/rfc3339.h"

namespace corvane::cvcli::auth {

struct UserProfile {
  std::string user_id;  // "unknown" when the sign-in named no subject
  std::optional<std::string> name;
  std::optional<std::string> email;

  friend bool operator==(const UserProfile&, const UserProfile&) = default;
};

struct AuthFile {
  std::uint8_t version = 1;
  std::string refresh_token;  // empty when the token lives in the credential store
  std::optional<UserProfile> user;
  std::optional<std::string> issuer;
  std::optional<std::string> client_id;
  std::optional<std::string> audience;
  std::vector<std::string> scopes;
  UtcInstant updated_at;

  friend bool operator==(const AuthFile&, const AuthFile&) = default;
};

struct JwtClaims {
  std::optional<std::string> sub;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> username;
};

struct OAuthErrorResponse {
  std::string error;
  std::optional<std::string> error_description;
  std::optional<std::string> code;
};

// The token endpoint's success reply.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::int64_t> expires_in;

  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// What sign-out reads of the provider's discovery document ("/.well-known/openid-configuration").
struct ProviderMetadata {
  std::string issuer;
  std::optional<std::string> revocation_endpoint;
};

// The rules of the profile record, also nested in other records (see record_reader.h).
extern const RecordSpec kUserProfileRecord;

Result<UserProfile> user_profile_from_json(const OrderedJson& value);
OrderedJson user_profile_to_record(const UserProfile& profile);

Result<AuthFile> parse_auth_file(std::string_view text);
std::string write_auth_file(const AuthFile& file);

Result<UserProfile> parse_user_profile(std::string_view text);
std::string write_user_profile(const UserProfile& profile);

Result<JwtClaims> parse_jwt_claims(std::string_view text);
Result<OAuthErrorResponse> parse_oauth_error(std::string_view text);
Result<TokenResponse> parse_token_response(std::string_view text);
Result<ProviderMetadata> parse_provider_metadata(std::string_view text);

// Date-times as stored: UTC, "Z", fraction only when non-zero (3, 6 or 9 digits).
std::string format_stored_time(UtcInstant instant);
// A date-time member: an RFC 3339 string converted to UTC.
Result<UtcInstant> json_as_date_time(const OrderedJson& value);

// `user` as the status output shows it: null, or {email, name, user_id} with absent values null
// (members in ascending key order).
Json user_profile_to_output(const std::optional<UserProfile>& profile);

}  // namespace corvane::cvcli::auth
