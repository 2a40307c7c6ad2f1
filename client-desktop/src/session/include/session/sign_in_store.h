// The stored sign-in records: the primary sign-in's ID and refresh tokens (`primary_login.v1`)
// and the separately authorised model session (`model_session.v1`), each the DPAPI blob of a
// compact JSON record, written as a private file in the data folder; and the account check that
// binds a model session to the primary sign-in's account (same `iss` and `sub`).
//
// Everything here blocks (files, DPAPI); the jobs hold the auth commit lock for their whole run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.h"
#include "base/result.h"
#include "records/sign_in_records.h"

namespace corvane::client {

inline constexpr std::string_view kPrimaryLoginFileName = "primary_login.v1";
inline constexpr std::string_view kModelSessionFileName = "model_session.v1";

// `namespace`: the identity provider's endpoint and the application's client id, joined by "\n".
struct PrimaryLoginRecord {
  std::string name_space;
  Tokens tokens;
};

std::string primary_login_namespace(const OAuthConfig& config);

// Present tokens pass the access-token text rules.
Status validate_login_tokens(const Tokens& tokens);

Status commit_primary_login_record(const PrimaryLoginRecord& record);
// The record of a signed-out client: empty namespace, both tokens null.
Status write_empty_primary_login_record();

// One storage request on the stored record; nothing answers JSON null.
Result<std::optional<Tokens>> primary_login_storage_op(std::string_view name_space,
                                                       const PrimaryLoginRequest& request);

// The `primary_login_storage` job: under the auth commit lock, for the expected auth generation.
Result<std::optional<Tokens>> primary_login_storage_job(AppState& state, const PrimaryLoginRequest& request,
                                                        std::uint64_t expected_auth_generation);

// The issuer and subject named by a token's JWT payload, or "MODEL_SESSION_IDENTITY_INVALID".
Result<std::pair<std::string, std::string>> id_token_account(std::string_view token);
// "MODEL_SESSION_IDENTITY_INVALID" or "MODEL_SESSION_ACCOUNT_MISMATCH" unless both tokens name
// the same issuer and subject.
Status ensure_same_account(std::string_view primary_token, std::string_view other_token);

// Both tokens pass the text rules and the ID token names the primary token's account.
Status validate_model_session(const ModelSession& session, std::string_view primary_token);
Status persist_model_session(const ModelSession& session);
Result<std::optional<ModelSession>> load_model_session_record();

// The `load_model_session` job: the stored session when it belongs to the primary sign-in.
Result<std::optional<ModelSession>> load_model_session_job(AppState& state,
                                                           std::uint64_t expected_auth_generation);

}  // namespace corvane::client
