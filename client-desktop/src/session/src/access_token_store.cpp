/*
 * Keeps the access token on disk between runs as a DPAPI-protected record in the app data folder.
 * Saving validates the token, puts it in a small JSON record behind a fixed header, encrypts it
 * and writes the file, trying again after growing pauses. Loading runs the other way and also
 * accepts two older shapes: a plain-text file, and a protected blob whose content lacks the
 * header. Once the protected file is found, the plain one is no longer consulted, even if the
 * protected one fails to load.
 */
#include "session/access_token_store.h"

#include <thread>

#include "base/json.h"
#include "base/utf8.h"
#include "base/utf8_check.h"
#include "files/app_data_dir.h"
#include "files/logging.h"
#include "files/private_file.h"
#include "helper_client/legacy_access_token.h"
#include "platform/file_system.h"

namespace corvane::client {
namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_client::session::access_token";
// The length is spelled out because a string_view built from the bare literal would stop at the
// NUL and lose the sixth byte.
constexpr std::string_view kRecordHeader{"CVAT1\0", 6};
constexpr std::string_view kLegacyTokenFile = "access_token";
constexpr int kPersistAttempts = 3;

Result<std::filesystem::path> access_token_folder() {
  return resolve_app_data_dir().context("Cannot resolve persistent access token directory");
}

// The token of an older client's plain form, with its expiry from the side file or the JWT.
Result<TokenRecord> legacy_token(std::string_view text) {
  LegacyAccessToken legacy = read_legacy_access_token_expiry(text);
  if (Status valid = validate_access_token_text(legacy.token); !valid.ok()) {
    return std::move(valid).error().context("Cannot load persisted access token");
  }
  return TokenRecord{std::move(legacy.token), legacy.expires_at};
}

Result<TokenRecord> parse_record(std::string_view json_text) {
  auto parsed = parse_json_strict(json_text);
  if (!parsed.ok()) return std::move(parsed).error().context("Invalid access token record");
  const OrderedJson& record = *parsed;
  if (!record.is_object()) {
    return json_invalid_type(record, "struct WindowsAccessTokenRecord")
        .context("Invalid access token record");
  }
  // The returned pointer leads into `parsed`, so it is valid only while this call runs.
  const auto field = [&](std::string_view name) -> Result<const OrderedJson*> {
    const auto found = record.find(name);
    if (found == record.end()) return Error("missing field `" + std::string(name) + "`");
    return &*found;
  };
  // The version is judged after all three fields are read, so a record of version 2 without
  // "expires_at" reports the missing field, not the version.
  auto read = [&]() -> Result<TokenRecord> {
    CORVANE_TRY(const OrderedJson* version_json, field("version"));
    CORVANE_TRY(const std::uint8_t version, json_as_integer<std::uint8_t>(*version_json));
    CORVANE_TRY(const OrderedJson* token_json, field("token"));
    CORVANE_TRY(std::string token, json_as_string(*token_json));
    CORVANE_TRY(const OrderedJson* expires_json, field("expires_at"));
    CORVANE_TRY(const std::int64_t expires_at, json_as_integer<std::int64_t>(*expires_json));
    if (version != 1) return Error("Unsupported access token record version: " + std::to_string(version));
    if (Status valid = validate_access_token_text(token); !valid.ok()) {
      return std::move(valid).error().context("Invalid access token record");
    }
    return TokenRecord{std::move(token), expires_at};
  };
  auto result = read();
  // Field and type errors get the context here. Messages that start with either prefix already say
  // enough and pass unchanged, so rewording those texts means changing this test too.
  if (!result.ok() && result.error().message().rfind("Unsupported", 0) != 0 &&
      result.error().message().rfind("Invalid access token record", 0) != 0) {
    return std::move(result).error().context("Invalid access token record");
  }
  return result;
}

Status persist_once(std::string_view token, std::int64_t expires_at) {
  CORVANE_TRY_STATUS(validate_access_token_text(token));
  OrderedJson record = OrderedJson::object();
  record["version"] = 1;
  record["token"] = std::string(token);
  record["expires_at"] = expires_at;
  std::string plaintext(kRecordHeader);
  plaintext += to_compact_json(record);
  CORVANE_TRY(std::string blob, dpapi_protect(plaintext));
  // load_access_token reads with the same limit, so a larger blob must be refused before it
  // replaces a file that can still be read.
  if (blob.size() > kAccessTokenFileLimit) {
    return Error("Cannot write access token: protected record exceeds " +
                 std::to_string(kAccessTokenFileLimit) + " bytes");
  }
  CORVANE_TRY(const std::filesystem::path folder, access_token_folder());
  return write_private_file(folder / kAccessTokenFileName, blob).context("Cannot write access token");
}

}  // namespace

// Trimming serves the emptiness test only: the size limit counts the untrimmed bytes, and
// surrounding whitespace is neither removed nor rejected.
Status validate_access_token_text(std::string_view token) {
  if (trim_unicode_whitespace(token).empty()) return Error("Invalid access token: empty token");
  if (token.size() > kMaxAccessTokenBytes) {
    return Error("Invalid access token: exceeds " + std::to_string(kMaxAccessTokenBytes) + " bytes");
  }
  return {};
}

// The comparison is strict: a token with expires_at 1000 still counts at 999 but not at 1000.
bool token_is_unexpired(const TokenRecord& entry) {
  if (trim_unicode_whitespace(entry.token).empty()) return false;
  return entry.expires_at > static_cast<std::int64_t>(unix_time_now());
}

// The first unexpired token wins. The candidate's own expiry is not tested, so an expired
// candidate can fill an empty slot or replace an expired token.
void keep_unexpired_token(std::optional<TokenRecord>& slot, TokenRecord candidate) {
  if (slot && token_is_unexpired(*slot)) return;
  slot = std::move(candidate);
}

Result<TokenRecord> load_access_token() {
  CORVANE_TRY(const std::filesystem::path folder, access_token_folder());
  const std::filesystem::path protected_file = folder / kAccessTokenFileName;
  if (!platform::file_metadata(protected_file).ok()) {
    auto plain = read_app_data_file(kLegacyTokenFile);
    if (!plain.ok() || !plain->has_value()) return Error("Not authenticated - please log in first");
    return legacy_token(**plain);
  }
  CORVANE_TRY(const std::string blob,
              read_private_file(protected_file, kAccessTokenFileLimit).context("Cannot read access token"));
  CORVANE_TRY(const std::string plaintext, dpapi_unprotect(blob));
  // The header alone decides how the plaintext is read; without it the whole text is taken as the
  // older plain form.
  if (plaintext.size() >= kRecordHeader.size() &&
      plaintext.compare(0, kRecordHeader.size(), kRecordHeader) == 0) {
    return parse_record(std::string_view(plaintext).substr(kRecordHeader.size()));
  }
  if (auto bad = utf8_error(plaintext)) return Error("Invalid access token encoding: " + *bad);
  return legacy_token(plaintext);
}

// Makes up to three attempts and sleeps on the calling thread between them: with a retry step of
// 100 ms, 100 ms after the first failure and 200 ms after the second. Every kind of failure is
// retried, a rejected token included.
Status persist_access_token(std::string_view token, std::int64_t expires_at,
                            const AccessTokenPersistTimings& timings) {
  Status last;
  for (int attempt = 1; attempt <= kPersistAttempts; ++attempt) {
    last = persist_once(token, expires_at);
    if (last.ok()) {
      // The new token is already on disk here, so a failed cleanup is only logged; returning it as
      // an error would report a successful save as failed.
      if (Status cleaned = remove_legacy_access_token_files(); !cleaned.ok()) {
        log_warn(kLogTarget, "access token committed; legacy credential cleanup remains pending",
                 {text_field("error", cleaned.error().message())});
      }
      return {};
    }
    if (attempt == kPersistAttempts) break;
    const auto delay = timings.retry_step * attempt;
    log_warn(kLogTarget, "access token persistence delayed; retrying",
             {display_field("attempt", attempt), display_field("delay", fmt::format("{}ms", delay.count())),
              text_field("error", last.error().message())});
    std::this_thread::sleep_for(delay);
  }
  return Error("Cannot durably persist access token after retries: " + last.error().message());
}

}  // namespace corvane::client
