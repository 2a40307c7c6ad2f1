/*
 * Converts the sign-in records between JSON text and structs. Each parser first passes the text
 * through read_record with a field table, then pulls the fields out by name through a
 * JsonObjectReader, and the first failure ends the parse with that error. The user profile is both
 * a record of its own and a nested part of the auth file, so its reading and writing are shared by
 * the two. Writers build an ordered object, which keeps the key order of the stored files fixed.
 */
#include "auth_core/sign_in_records.h"

namespace corvane::cvcli::auth {
namespace {

Result<JsonObjectReader> object_reader(const OrderedJson& value, std::string_view record) {
  return JsonObjectReader::make(value, record);
}

// Field names and kinds here are repeated in parse_auth_file and write_auth_file, so a change to
// one needs the same change in the others. The user entry only takes the address of
// kUserProfileRecord, which is why that record can be defined further down.
constexpr FieldSpec kAuthFileFields[] = {
    {"version", FieldKind::u8, WhenAbsent::refused},
    {"refresh_token", FieldKind::string, WhenAbsent::refused},
    {"user", FieldKind::record, WhenAbsent::absent, &kUserProfileRecord},
    {"issuer", FieldKind::string, WhenAbsent::absent},
    {"client_id", FieldKind::string, WhenAbsent::absent},
    {"audience", FieldKind::string, WhenAbsent::absent},
    {"scopes", FieldKind::string_list, WhenAbsent::refused},
    {"updated_at", FieldKind::date_time, WhenAbsent::refused},
};
constexpr RecordSpec kAuthFileRecord{"struct AuthFile", kAuthFileFields};

// No claim is required, so a payload lacking all four still gives a JwtClaims, with every member
// unset.
constexpr FieldSpec kJwtClaimsFields[] = {
    {"sub", FieldKind::string, WhenAbsent::absent},
    {"name", FieldKind::string, WhenAbsent::absent},
    {"email", FieldKind::string, WhenAbsent::absent},
    {"username", FieldKind::string, WhenAbsent::absent},
};
constexpr RecordSpec kJwtClaimsRecord{"struct JwtClaims", kJwtClaimsFields};

// Only "error" is required. A body without it does not parse, and revoke in the sign-out code then
// reports the HTTP status alone.
constexpr FieldSpec kOAuthErrorFields[] = {
    {"error", FieldKind::string, WhenAbsent::refused},
    {"error_description", FieldKind::string, WhenAbsent::absent},
    {"code", FieldKind::string, WhenAbsent::absent},
};
constexpr RecordSpec kOAuthErrorRecord{"struct OAuthErrorResponse", kOAuthErrorFields};

// Only the access token is required. Callers must cope with a missing refresh_token, as
// save_auth_file does by writing nothing, and with a missing expires_in, which leaves the expiry
// unknown.
constexpr FieldSpec kTokenResponseFields[] = {
    {"access_token", FieldKind::string, WhenAbsent::refused},
    {"refresh_token", FieldKind::string, WhenAbsent::absent},
    {"id_token", FieldKind::string, WhenAbsent::absent},
    {"expires_in", FieldKind::i64, WhenAbsent::absent},
};
constexpr RecordSpec kTokenResponseRecord{"struct TokenResponse", kTokenResponseFields};

// The issuer is required because revocation_endpoint_in compares it with the configured one before
// it uses the endpoint.
constexpr FieldSpec kProviderMetadataFields[] = {
    {"issuer", FieldKind::string, WhenAbsent::refused},
    {"revocation_endpoint", FieldKind::string, WhenAbsent::absent},
};
constexpr RecordSpec kProviderMetadataRecord{"struct ProviderMetadata", kProviderMetadataFields};

}  // namespace

constexpr FieldSpec kUserProfileFields[] = {
    {"user_id", FieldKind::string, WhenAbsent::refused},
    {"name", FieldKind::string, WhenAbsent::absent},
    {"email", FieldKind::string, WhenAbsent::absent},
};
// Defined outside the unnamed namespace because the auth file table above refers to it through a
// declaration made elsewhere.
const RecordSpec kUserProfileRecord{"struct UserProfile", kUserProfileFields};

// Checks the JSON type first, since get_ref to a string would throw on any other type. A number
// such as 1700000000 is therefore refused with a type error.
Result<UtcInstant> json_as_date_time(const OrderedJson& value) {
  if (!value.is_string()) return json_invalid_type(value, "an RFC 3339 formatted date and time string");
  return parse_rfc3339(value.get_ref<const std::string&>());
}

// Writes the instant in the zone form kZ, as RFC 3339 text that json_as_date_time parses again.
std::string format_stored_time(UtcInstant instant) {
  return format_rfc3339(instant, Rfc3339Fraction::kAuto, Rfc3339Zone::kZ);
}

Result<UserProfile> user_profile_from_json(const OrderedJson& value) {
  CORVANE_TRY(auto reader, object_reader(value, "struct UserProfile"));
  UserProfile profile;
  CORVANE_TRY(profile.user_id, reader.required_string("user_id"));
  CORVANE_TRY(profile.name, reader.optional_string("name"));
  CORVANE_TRY(profile.email, reader.optional_string("email"));
  return profile;
}

// Unset name and email are written as null rather than left out, so the record has the same three
// keys each time.
OrderedJson user_profile_to_record(const UserProfile& profile) {
  OrderedJson record = OrderedJson::object();
  record["user_id"] = profile.user_id;
  record["name"] = json_or_null(profile.name);
  record["email"] = json_or_null(profile.email);
  return record;
}

Result<AuthFile> parse_auth_file(std::string_view text) {
  CORVANE_TRY(const OrderedJson document, read_record(text, kAuthFileRecord));
  CORVANE_TRY(auto reader, object_reader(document, "struct AuthFile"));
  AuthFile file;
  CORVANE_TRY(file.version, reader.required_integer<std::uint8_t>("version"));
  CORVANE_TRY(file.refresh_token, reader.required_string("refresh_token"));
  // A missing user and an explicit null both leave file.user unset; write_auth_file produces the
  // null form. A user that is present but malformed fails the whole auth file.
  if (const OrderedJson* user = reader.find("user"); user != nullptr && !user->is_null()) {
    CORVANE_TRY(file.user, user_profile_from_json(*user));
  }
  CORVANE_TRY(file.issuer, reader.optional_string("issuer"));
  CORVANE_TRY(file.client_id, reader.optional_string("client_id"));
  CORVANE_TRY(file.audience, reader.optional_string("audience"));
  CORVANE_TRY(file.scopes, reader.required_string_list("scopes"));
  // Dates have no typed getter in use here, so the field is found by hand and the missing case is
  // turned into the reader's own missing-field error.
  const OrderedJson* updated_at = reader.find("updated_at");
  if (updated_at == nullptr) return JsonObjectReader::missing_field("updated_at");
  CORVANE_TRY(file.updated_at, json_as_date_time(*updated_at));
  return file;
}

std::string write_auth_file(const AuthFile& file) {
  OrderedJson record = OrderedJson::object();
  record["version"] = file.version;
  record["refresh_token"] = file.refresh_token;
  // The conditional needs both branches to have one type, hence the explicit OrderedJson around
  // nullptr.
  record["user"] = file.user ? user_profile_to_record(*file.user) : OrderedJson(nullptr);
  record["issuer"] = json_or_null(file.issuer);
  record["client_id"] = json_or_null(file.client_id);
  record["audience"] = json_or_null(file.audience);
  record["scopes"] = file.scopes;
  record["updated_at"] = format_stored_time(file.updated_at);
  return to_pretty_json(record);
}

Result<UserProfile> parse_user_profile(std::string_view text) {
  CORVANE_TRY(const OrderedJson document, read_record(text, kUserProfileRecord));
  // Works on the already parsed document, through the same function that reads the user nested in
  // the auth file.
  return user_profile_from_json(document);
}

std::string write_user_profile(const UserProfile& profile) {
  return to_pretty_json(user_profile_to_record(profile));
}

Result<JwtClaims> parse_jwt_claims(std::string_view text) {
  CORVANE_TRY(const OrderedJson document, read_record(text, kJwtClaimsRecord));
  CORVANE_TRY(auto reader, object_reader(document, "struct JwtClaims"));
  JwtClaims claims;
  CORVANE_TRY(claims.sub, reader.optional_string("sub"));
  CORVANE_TRY(claims.name, reader.optional_string("name"));
  CORVANE_TRY(claims.email, reader.optional_string("email"));
  CORVANE_TRY(claims.username, reader.optional_string("username"));
  return claims;
}

Result<OAuthErrorResponse> parse_oauth_error(std::string_view text) {
  CORVANE_TRY(const OrderedJson document, read_record(text, kOAuthErrorRecord));
  CORVANE_TRY(auto reader, object_reader(document, "struct OAuthErrorResponse"));
  OAuthErrorResponse error;
  CORVANE_TRY(error.error, reader.required_string("error"));
  CORVANE_TRY(error.error_description, reader.optional_string("error_description"));
  CORVANE_TRY(error.code, reader.optional_string("code"));
  return error;
}

Result<ProviderMetadata> parse_provider_metadata(std::string_view text) {
  CORVANE_TRY(const OrderedJson document, read_record(text, kProviderMetadataRecord));
  CORVANE_TRY(auto reader, object_reader(document, "struct ProviderMetadata"));
  ProviderMetadata metadata;
  CORVANE_TRY(metadata.issuer, reader.required_string("issuer"));
  CORVANE_TRY(metadata.revocation_endpoint, reader.optional_string("revocation_endpoint"));
  return metadata;
}

Result<TokenResponse> parse_token_response(std::string_view text) {
  CORVANE_TRY(const OrderedJson document, read_record(text, kTokenResponseRecord));
  CORVANE_TRY(auto reader, object_reader(document, "struct TokenResponse"));
  TokenResponse reply;
  CORVANE_TRY(reply.access_token, reader.required_string("access_token"));
  CORVANE_TRY(reply.refresh_token, reader.optional_string("refresh_token"));
  CORVANE_TRY(reply.id_token, reader.optional_string("id_token"));
  CORVANE_TRY(reply.expires_in, reader.optional_integer<std::int64_t>("expires_in"));
  return reply;
}

// Builds the profile for output rather than for storage. No profile gives a bare null, while a
// profile with only a user_id gives an object whose email and name are null.
Json user_profile_to_output(const std::optional<UserProfile>& profile) {
  if (!profile) return nullptr;
  Json value = Json::object();
  value["email"] = profile->email ? Json(*profile->email) : Json(nullptr);
  value["name"] = profile->name ? Json(*profile->name) : Json(nullptr);
  value["user_id"] = profile->user_id;
  return value;
}

}  // namespace corvane::cvcli::auth
