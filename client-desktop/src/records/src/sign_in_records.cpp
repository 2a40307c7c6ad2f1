/*
 * Converts the sign-in token records to and from JSON and decodes the login requests that act on
 * them. Text first goes through the strict parser, then a reader that looks up the named fields
 * and finally refuses the rest. The first failure is returned at once through the CORVANE_TRY
 * macros, so no half-filled record reaches the caller. Tokens may be absent in Tokens, while
 * ModelSession needs both.
 */
#include "records/sign_in_records.h"

#include <fmt/format.h>

namespace corvane::client {
namespace {

constexpr std::string_view kIdToken = "idToken";
constexpr std::string_view kRefreshToken = "refreshToken";

// Reads one element of the array form: null becomes an empty optional, and a value that is not a
// string is an error.
Result<std::optional<std::string>> optional_token(const OrderedJson& value) {
  if (value.is_null()) return std::optional<std::string>();
  CORVANE_TRY(auto text, json_as_string(value));
  return std::optional<std::string>(std::move(text));
}

// The match is exact and case-sensitive: "idToken" is accepted, "IdToken" is an unknown variant.
Result<TokenKey> token_key_from_json(const OrderedJson& value) {
  if (!value.is_string()) return json_invalid_type(value, "variant identifier");
  const auto name = value.get<std::string>();
  if (name == kIdToken) return TokenKey::IdToken;
  if (name == kRefreshToken) return TokenKey::RefreshToken;
  return Error(fmt::format("unknown variant `{}`, expected `idToken` or `refreshToken`", name));
}

// Shared by set and remove, so both report a missing or unknown key in the same words.
Result<TokenKey> required_token_key(JsonObjectReader& reader) {
  const OrderedJson* member = reader.find("key");
  if (member == nullptr) return JsonObjectReader::missing_field("key");
  return token_key_from_json(*member);
}

}  // namespace

// Absent tokens are written as null rather than left out, so both keys are in every record.
OrderedJson tokens_to_json(const Tokens& tokens) {
  OrderedJson json = OrderedJson::object();
  json[kIdToken] = json_or_null(tokens.id_token);
  json[kRefreshToken] = json_or_null(tokens.refresh_token);
  return json;
}

std::string serialize_tokens(const Tokens& tokens) {
  return to_compact_json(tokens_to_json(tokens));
}

// Accepts two shapes: an object with optional members, or an array of exactly two elements, ID
// token first. For example ["i",null] gives the ID token "i" and no refresh token, while ["i"]
// fails with invalid length 1.
Result<Tokens> tokens_from_json(const OrderedJson& json) {
  Tokens tokens;
  if (json.is_array()) {
    if (json.size() != 2) {
      return Error(fmt::format("invalid length {}, expected struct Tokens with 2 elements", json.size()));
    }
    CORVANE_TRY(tokens.id_token, optional_token(json[0]));
    CORVANE_TRY(tokens.refresh_token, optional_token(json[1]));
    return tokens;
  }
  CORVANE_TRY(auto reader, JsonObjectReader::make(json, "struct Tokens"));
  CORVANE_TRY(tokens.id_token, reader.optional_string(kIdToken));
  CORVANE_TRY(tokens.refresh_token, reader.optional_string(kRefreshToken));
  // Comes after the lookups, because a member counts as unknown when it is not among the fields
  // asked for so far.
  CORVANE_TRY_STATUS(reader.finish());
  return tokens;
}

Result<Tokens> deserialize_tokens(std::string_view text) {
  CORVANE_TRY(const auto json, parse_json_strict(text));
  return tokens_from_json(json);
}

OrderedJson model_session_to_json(const ModelSession& session) {
  OrderedJson json = OrderedJson::object();
  json[kIdToken] = session.id_token;
  json[kRefreshToken] = session.refresh_token;
  return json;
}

std::string serialize_model_session(const ModelSession& session) {
  return to_compact_json(model_session_to_json(session));
}

// Stricter than Tokens: both members must be present, and there is no branch for the array form.
Result<ModelSession> model_session_from_json(const OrderedJson& json) {
  CORVANE_TRY(auto reader, JsonObjectReader::make(json, "struct ModelSession"));
  ModelSession session;
  CORVANE_TRY(session.id_token, reader.required_string(kIdToken));
  CORVANE_TRY(session.refresh_token, reader.required_string(kRefreshToken));
  CORVANE_TRY_STATUS(reader.finish());
  return session;
}

Result<ModelSession> deserialize_model_session(std::string_view text) {
  CORVANE_TRY(const auto json, parse_json_strict(text));
  return model_session_from_json(json);
}

std::string_view token_key_name(TokenKey key) {
  return key == TokenKey::IdToken ? kIdToken : kRefreshToken;
}

// Decodes in two steps: operation picks the variant, then that branch asks for its own fields.
// Since finish judges members by the fields looked up, "value" is accepted with set but refused
// with remove. The position of operation among the members does not matter.
Result<PrimaryLoginRequest> primary_login_request_from_json(const OrderedJson& json) {
  CORVANE_TRY(auto reader, JsonObjectReader::make(json, "internally tagged enum Request"));
  const OrderedJson* operation = reader.find("operation");
  if (operation == nullptr) return JsonObjectReader::missing_field("operation");
  if (!operation->is_string()) return json_invalid_type(*operation, "variant identifier");
  const auto name = operation->get<std::string>();

  // Returns without calling finish, so a read request tolerates extra members; the other three
  // operations refuse them.
  if (name == "read") return PrimaryLoginRequest(ReadTokensRequest{});
  if (name == "import") {
    const OrderedJson* tokens = reader.find("tokens");
    if (tokens == nullptr) return JsonObjectReader::missing_field("tokens");
    // The nested value follows the rules of tokens_from_json, so the array form and absent tokens
    // are accepted here too.
    CORVANE_TRY(auto value, tokens_from_json(*tokens));
    CORVANE_TRY_STATUS(reader.finish());
    return PrimaryLoginRequest(ImportTokensRequest{std::move(value)});
  }
  if (name == "set") {
    // The key is decoded before the value is looked up, so a request wrong in both reports the
    // key.
    CORVANE_TRY(const TokenKey key, required_token_key(reader));
    CORVANE_TRY(auto value, reader.required_string("value"));
    CORVANE_TRY_STATUS(reader.finish());
    return PrimaryLoginRequest(SetTokenRequest{key, std::move(value)});
  }
  if (name == "remove") {
    CORVANE_TRY(const TokenKey key, required_token_key(reader));
    CORVANE_TRY_STATUS(reader.finish());
    return PrimaryLoginRequest(RemoveTokenRequest{key});
  }
  return Error(fmt::format("unknown variant `{}`, expected one of `read`, `import`, `set`, `remove`", name));
}

Result<PrimaryLoginRequest> deserialize_primary_login_request(std::string_view text) {
  CORVANE_TRY(const auto json, parse_json_strict(text));
  return primary_login_request_from_json(json);
}

}  // namespace corvane::client
