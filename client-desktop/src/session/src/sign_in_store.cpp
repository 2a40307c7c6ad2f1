/*
 * Stores the primary login tokens and the model session as two DPAPI-protected JSON files in the
 * app data folder. A storage request loads the login record, applies one read, import, set or
 * remove to it and writes the whole record back. The record is bound to the endpoint and client id
 * it was made for, and the model session to the account named in the current access token. The two
 * job functions are the entry points that work on shared state: they take the commit lock and
 * compare the auth generation before touching a file.
 */
#include "session/sign_in_store.h"

#include "base/json.h"
#include "base/random.h"
#include "files/app_data_dir.h"
#include "files/private_file.h"
#include "helper_client/legacy_access_token.h"
#include "platform/file_system.h"
#include "session/access_token_store.h"

namespace corvane::client {
namespace {

// Bounds the reads of both record files and the copy made during recovery.
constexpr std::uint64_t kRecordFileLimit = 1048576;

// The outcome of loading the sign-in record: no file, a record, or the reason it is unreadable.
struct LoadedRecord {
  // Also true when the file's presence could not be determined, so that such a failure is not
  // taken for a first run.
  bool exists = false;
  std::optional<PrimaryLoginRecord> record;
  // The loader sets at most one of `record` and `unreadable`; neither is set when there is no
  // file.
  std::optional<Error> unreadable;
};

Result<PrimaryLoginRecord> parse_primary_login_record(std::string_view text) {
  CORVANE_TRY(OrderedJson json, parse_json_strict(text));
  if (!json.is_object() || !json.contains("namespace") || !json.contains("tokens")) {
    return Error("PRIMARY_LOGIN_RECORD_INVALID");
  }
  if (!json["namespace"].is_string()) return Error("PRIMARY_LOGIN_RECORD_INVALID");
  auto tokens = tokens_from_json(json["tokens"]);
  if (!tokens.ok()) return Error("PRIMARY_LOGIN_RECORD_INVALID");
  return PrimaryLoginRecord{json["namespace"].get<std::string>(), std::move(*tokens)};
}

std::string encode_primary_login_record(const PrimaryLoginRecord& record) {
  OrderedJson json = OrderedJson::object();
  json["namespace"] = record.name_space;
  json["tokens"] = tokens_to_json(record.tokens);
  return to_compact_json(json);
}

LoadedRecord load_primary_login_record() {
  LoadedRecord loaded;
  auto folder = resolve_app_data_dir();
  if (!folder.ok()) {
    loaded.exists = true;
    loaded.unreadable = std::move(folder).error();
    return loaded;
  }
  const std::filesystem::path path = *folder / kPrimaryLoginFileName;
  auto inspected = platform::link_metadata(path);
  if (!inspected.ok()) {
    // Only these two system errors count as "no record yet". Any other failure is reported as
    // unreadable, so that an existing record is not treated as absent.
    if (inspected.error().is_os(2) || inspected.error().is_os(3)) return loaded;
    loaded.exists = true;
    loaded.unreadable = Error("PRIMARY_LOGIN_READ_FAILED");
    return loaded;
  }
  loaded.exists = true;
  auto unreadable = [&](Error error) {
    loaded.unreadable = std::move(error);
    return loaded;
  };
  auto blob = read_private_file(path, kRecordFileLimit);
  if (!blob.ok()) return unreadable(std::move(blob).error());
  auto plaintext = dpapi_unprotect(*blob);
  if (!plaintext.ok()) return unreadable(std::move(plaintext).error());
  auto record = parse_primary_login_record(*plaintext);
  if (!record.ok()) return unreadable(Error("PRIMARY_LOGIN_RECORD_INVALID"));
  // A record that parses but holds a blank or oversized token is unreadable as well.
  if (Status valid = validate_login_tokens(record->tokens); !valid.ok())
    return unreadable(std::move(valid).error());
  loaded.record = std::move(*record);
  return loaded;
}

// Saves the unreadable record's bytes beside it and starts over with an empty record.
Status recover_unreadable_record() {
  CORVANE_TRY(const std::filesystem::path folder, resolve_app_data_dir());
  const std::filesystem::path path = folder / kPrimaryLoginFileName;
  auto inspected = platform::link_metadata(path);
  if (!inspected.ok()) return Error("PRIMARY_LOGIN_RECOVERY_READ_FAILED");
  // Checked before opening, so that neither a link nor an oversized file is copied.
  if (inspected->type != platform::FileType::regular || inspected->size > kRecordFileLimit) {
    return Error("PRIMARY_LOGIN_RECOVERY_UNSAFE_FILE");
  }
  // The one byte beyond the limit exposes a file that grew after the size check: reading 1048577
  // bytes means it is too large, while exactly 1048576 is accepted.
  std::string bytes(kRecordFileLimit + 1, '\0');
  {
    // Closed before the record is replaced: Windows cannot replace a file that is still open.
    platform::OpenOptions options = platform::OpenOptions::for_read();
    options.follow_links = false;
    auto file = platform::File::open(path, options);
    if (!file.ok()) return Error("PRIMARY_LOGIN_RECOVERY_READ_FAILED");
    auto read = file->read_full(std::span<char>(bytes.data(), bytes.size()));
    if (!read.ok()) return Error("PRIMARY_LOGIN_RECOVERY_READ_FAILED");
    if (*read > kRecordFileLimit) return Error("PRIMARY_LOGIN_RECOVERY_UNSAFE_FILE");
    bytes.resize(*read);
  }
  // The fresh UUID keeps a later recovery from overwriting an earlier copy. The bytes are saved as
  // found, without being decrypted.
  const std::filesystem::path backup =
      folder / (std::string(kPrimaryLoginFileName) + ".unreadable-" + new_uuid_v4());
  // The backup must succeed before the record is overwritten; on failure the unreadable original
  // stays in place.
  if (!write_private_file(backup, bytes).ok()) return Error("PRIMARY_LOGIN_RECOVERY_BACKUP_FAILED");
  return write_empty_primary_login_record();
}

// Any key other than IdToken selects the refresh token. The reference points into `tokens` and
// lives no longer than it.
std::optional<std::string>& token_slot(Tokens& tokens, TokenKey key) {
  return key == TokenKey::IdToken ? tokens.id_token : tokens.refresh_token;
}

// Both locks must be free: "AUTH_OPERATION_STALE" while a logout holds its gate.
bool logout_running(AppState& state) {
  // The permit is given back on return, so the answer describes this moment only and does not keep
  // a logout from starting afterwards.
  auto permit = state.logout_gate->try_acquire();
  return !permit.has_value();
}

}  // namespace

// A change of either part gives a new namespace, and tokens stored under the old one are then no
// longer returned.
std::string primary_login_namespace(const OAuthConfig& config) {
  return config.logto_endpoint + "\n" + config.client_id;
}

// Absent tokens pass, which is what lets write_empty_primary_login_record commit a record without
// any.
Status validate_login_tokens(const Tokens& tokens) {
  if (tokens.id_token) CORVANE_TRY_STATUS(validate_access_token_text(*tokens.id_token));
  if (tokens.refresh_token) CORVANE_TRY_STATUS(validate_access_token_text(*tokens.refresh_token));
  return {};
}

// Loading applies the same token check, so a record that would be rejected on the next read is
// refused before it is written.
Status commit_primary_login_record(const PrimaryLoginRecord& record) {
  CORVANE_TRY_STATUS(validate_login_tokens(record.tokens));
  const std::string json = encode_primary_login_record(record);
  CORVANE_TRY(const std::string blob, dpapi_protect(json));
  CORVANE_TRY(const std::filesystem::path folder, resolve_app_data_dir());
  if (!write_private_file(folder / kPrimaryLoginFileName, blob).ok())
    return Error("PRIMARY_LOGIN_COMMIT_FAILED");
  return {};
}

// Overwrites the record instead of deleting it. The file goes on existing, so a later import
// request finds a record and does not bring its tokens back in.
Status write_empty_primary_login_record() {
  return commit_primary_login_record(PrimaryLoginRecord{});
}

Result<std::optional<Tokens>> primary_login_storage_op(std::string_view name_space,
                                                       const PrimaryLoginRequest& request) {
  LoadedRecord loaded = load_primary_login_record();
  const bool removing = std::holds_alternative<RemoveTokenRequest>(request);
  if (loaded.unreadable) {
    // Only a removal may go on over an unreadable record, since the caller wants a token gone;
    // other requests return the reason and leave the file as it is.
    if (!removing) return std::move(*loaded.unreadable);
    CORVANE_TRY_STATUS(recover_unreadable_record());
    loaded.record = PrimaryLoginRecord{};
  }
  if (!loaded.exists && std::holds_alternative<ReadTokensRequest>(request)) return std::optional<Tokens>();

  PrimaryLoginRecord record{std::string(name_space), Tokens{}};
  // A record of another namespace is treated as empty: reading returns no tokens from it, and the
  // next set or remove replaces it entirely.
  if (loaded.record && loaded.record->name_space == name_space) record = *loaded.record;

  // Writes the whole record and answers with the tokens as stored, so the caller sees the state
  // after its change.
  const auto commit = [&]() -> Result<std::optional<Tokens>> {
    CORVANE_TRY_STATUS(commit_primary_login_record(record));
    return std::optional<Tokens>(record.tokens);
  };
  return std::visit(
      [&](const auto& op) -> Result<std::optional<Tokens>> {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, ReadTokensRequest>) {
          return std::optional<Tokens>(record.tokens);
        } else if constexpr (std::is_same_v<Op, ImportTokensRequest>) {
          // An import takes effect only while no record file exists. Otherwise the stored tokens
          // are returned and the given ones are ignored, so repeating an import cannot overwrite
          // newer tokens.
          if (loaded.exists) return std::optional<Tokens>(record.tokens);
          CORVANE_TRY_STATUS(validate_login_tokens(op.tokens));
          record.tokens = op.tokens;
          return commit();
        } else if constexpr (std::is_same_v<Op, SetTokenRequest>) {
          CORVANE_TRY_STATUS(validate_access_token_text(op.value));
          token_slot(record.tokens, op.key) = op.value;
          return commit();
        } else {
          // The record is committed even if the slot was already empty, which creates the file
          // when there was none.
          token_slot(record.tokens, op.key).reset();
          return commit();
        }
      },
      request);
}

Result<std::optional<Tokens>> primary_login_storage_job(AppState& state, const PrimaryLoginRequest& request,
                                                        std::uint64_t expected_auth_generation) {
  // Held until the operation ends, so that two jobs cannot both load the record and then overwrite
  // each other's change.
  auto commit_lock = state.auth_commit_lock.lock();
  if (!commit_lock.ok()) return Error("PRIMARY_LOGIN_LOCK_FAILED");
  if (state.auth_generation.load() != expected_auth_generation) return Error("AUTH_OPERATION_STALE");
  // Only requests that add tokens are refused during a logout; reads and removals still go
  // through.
  const bool changes = std::holds_alternative<ImportTokensRequest>(request) ||
                       std::holds_alternative<SetTokenRequest>(request);
  if (changes && logout_running(state)) return Error("AUTH_OPERATION_STALE");
  return primary_login_storage_op(primary_login_namespace(state.oauth_config), request);
}

// An account is the pair of "iss" and "sub", because a subject is unique only within its issuer.
Result<std::pair<std::string, std::string>> id_token_account(std::string_view token) {
  const Error invalid("MODEL_SESSION_IDENTITY_INVALID");
  const std::optional<OrderedJson> payload = decode_jwt_payload(token);
  if (!payload || !payload->is_object()) return invalid;
  // A claim that is missing, not a string or empty counts as absent, so two tokens without a
  // subject can never pass as the same account.
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto found = payload->find(key);
    if (found == payload->end() || !found->is_string()) return std::nullopt;
    std::string value = found->get<std::string>();
    if (value.empty()) return std::nullopt;
    return value;
  };
  auto issuer = text("iss");
  auto subject = text("sub");
  if (!issuer || !subject) return invalid;
  return std::make_pair(std::move(*issuer), std::move(*subject));
}

Status ensure_same_account(std::string_view primary_token, std::string_view other_token) {
  CORVANE_TRY(const auto primary, id_token_account(primary_token));
  CORVANE_TRY(const auto other, id_token_account(other_token));
  if (primary != other) return Error("MODEL_SESSION_ACCOUNT_MISMATCH");
  return {};
}

// Both tokens of the session must be well formed, but only its id token is compared with the
// primary token, as that is where the account is read from.
Status validate_model_session(const ModelSession& session, std::string_view primary_token) {
  CORVANE_TRY_STATUS(validate_access_token_text(session.id_token));
  CORVANE_TRY_STATUS(validate_access_token_text(session.refresh_token));
  return ensure_same_account(primary_token, session.id_token);
}

// Writes the session without checking it; the account comparison is left to
// validate_model_session.
Status persist_model_session(const ModelSession& session) {
  const std::string json = serialize_model_session(session);
  CORVANE_TRY(const std::string blob, dpapi_protect(json));
  CORVANE_TRY(const std::filesystem::path folder, resolve_app_data_dir());
  if (!write_private_file(folder / kModelSessionFileName, blob).ok())
    return Error("MODEL_SESSION_PERSIST_FAILED");
  return {};
}

// A missing file is a normal empty result, while a file that cannot be read, decrypted or decoded
// is an error.
Result<std::optional<ModelSession>> load_model_session_record() {
  CORVANE_TRY(const std::filesystem::path folder, resolve_app_data_dir());
  const std::filesystem::path path = folder / kModelSessionFileName;
  auto inspected = platform::link_metadata(path);
  if (!inspected.ok()) {
    if (inspected.error().is_os(2) || inspected.error().is_os(3)) return std::optional<ModelSession>();
    return Error("MODEL_SESSION_READ_FAILED");
  }
  CORVANE_TRY(const std::string blob, read_private_file(path, kRecordFileLimit));
  CORVANE_TRY(const std::string json, dpapi_unprotect(blob));
  auto session = deserialize_model_session(json);
  if (!session.ok()) return Error("MODEL_SESSION_RECORD_INVALID");
  return std::optional<ModelSession>(std::move(*session));
}

Result<std::optional<ModelSession>> load_model_session_job(AppState& state,
                                                           std::uint64_t expected_auth_generation) {
  auto commit_lock = state.auth_commit_lock.lock();
  if (!commit_lock.ok()) return Error("MODEL_SESSION_AUTH_LOCK_FAILED");
  if (state.auth_generation.load() != expected_auth_generation) return Error("AUTH_OPERATION_STALE");
  // Taken while the commit lock is held; code that needs both locks must take them in this order
  // to avoid a deadlock. The guard lasts until return, so the token cannot be replaced during the
  // comparison.
  auto slot = state.access_token_cell->lock();
  if (!slot.ok()) return Error("MODEL_SESSION_AUTH_LOCK_FAILED");
  // The lock result, its guard and the optional token are three layers; this tests the innermost,
  // whether anyone is signed in.
  if (!slot->operator*()) return Error("MODEL_SESSION_PRIMARY_REQUIRED");
  const std::string primary = (**slot)->token;
  CORVANE_TRY(std::optional<ModelSession> session, load_model_session_record());
  // A session that belongs to another account or holds a malformed token is answered as if there
  // were none, and its file is left in place.
  if (session && !validate_model_session(*session, primary).ok()) return std::optional<ModelSession>();
  return session;
}

}  // namespace corvane::client
