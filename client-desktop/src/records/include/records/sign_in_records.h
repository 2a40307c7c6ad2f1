// Sign-in token records as the web interface's sign-in library keeps them, and the request of
// the `primary_login_storage` command.
//
// Decoding errors are the reader's texts, for example "missing field `value`",
// "unknown field `extra`, expected `idToken` or `refreshToken`" or "duplicate field `idToken`".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/result.h"

namespace corvane::client {

// The identity provider's ID token and refresh token; either may be absent.
struct Tokens {
  std::optional<std::string> id_token;
  std::optional<std::string> refresh_token;

  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// `idToken` then `refreshToken`, null for an absent token.
OrderedJson tokens_to_json(const Tokens& tokens);
std::string serialize_tokens(const Tokens& tokens);
// An object with only the keys `idToken` and `refreshToken` (each missing or null = absent), or
// the two-element array form [idToken, refreshToken].
Result<Tokens> tokens_from_json(const OrderedJson& json);
Result<Tokens> deserialize_tokens(std::string_view text);

// The separately authorised model session: both tokens always present.
struct ModelSession {
  std::string id_token;
  std::string refresh_token;

  friend bool operator==(const ModelSession&, const ModelSession&) = default;
};

OrderedJson model_session_to_json(const ModelSession& session);
std::string serialize_model_session(const ModelSession& session);
Result<ModelSession> model_session_from_json(const OrderedJson& json);
Result<ModelSession> deserialize_model_session(std::string_view text);

// Which token a "set" or "remove" request names: "idToken" or "refreshToken".
enum class TokenKey { IdToken, RefreshToken };
std::string_view token_key_name(TokenKey key);

// The `request` argument of `primary_login_storage`, selected by its "operation" key.
struct ReadTokensRequest {
  friend bool operator==(const ReadTokensRequest&, const ReadTokensRequest&) = default;
};
struct ImportTokensRequest {
  Tokens tokens;
  friend bool operator==(const ImportTokensRequest&, const ImportTokensRequest&) = default;
};
struct SetTokenRequest {
  TokenKey key;
  std::string value;
  friend bool operator==(const SetTokenRequest&, const SetTokenRequest&) = default;
};
struct RemoveTokenRequest {
  TokenKey key;
  friend bool operator==(const RemoveTokenRequest&, const RemoveTokenRequest&) = default;
};
using PrimaryLoginRequest =
    std::variant<ReadTokensRequest, ImportTokensRequest, SetTokenRequest, RemoveTokenRequest>;

Result<PrimaryLoginRequest> primary_login_request_from_json(const OrderedJson& json);
Result<PrimaryLoginRequest> deserialize_primary_login_request(std::string_view text);

}  // namespace corvane::client
