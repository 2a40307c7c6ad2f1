/*
 * Keeps the local sign-in state: the refresh token in the system credential store, its metadata in
 * the auth file, and a cached user profile in a separate file. Saving leaves the token blank in
 * the auth file, and reading fills the blank from the credential store. Loading falls back from
 * the auth file to the current credential entry and then to the legacy one, rewriting the state
 * when a fallback is used. RefreshGuard serialises refreshes, first between threads and then
 * between processes.
 */
#include "auth_core/sign_in_store.h"

#include "base/utf8.h"
#include "cli_core/text_file.h"
#include "files/file_store.h"
#include "platform/credential_store.h"
#include "platform/file_system.h"
#include "platform/os_error.h"

namespace corvane::cvcli::auth {
namespace {

// Larger files are not sign-in files this tool wrote.
constexpr std::uint64_t kMaxStateFileBytes = 1024 * 1024;

constexpr std::string_view kStoreSuggestion = "请确认系统凭证库可用";
constexpr std::string_view kFolderSuggestion = "请检查用户目录权限";

CliError store_access_error(const Error& error) {
  return CliError(ErrorCode::AUTH_TOKEN_REFRESH_FAILED, "无法访问系统凭证库：" + error.message(),
                  std::string(kStoreSuggestion));
}

}  // namespace

// Reading, writing and deleting all build the target name here. Changing the format would make
// entries that are already stored impossible to find.
std::string credential_target(std::string_view service) {
  return std::string(kCredentialUser) + "." + std::string(service);
}

// Has three outcomes: a secret, an empty optional when no entry exists, and an error when the
// store cannot be read or the secret is not UTF-8. Callers rely on the difference, since only the
// empty optional lets load_refresh_token go on to the next entry.
CliResult<std::optional<std::string>> read_credential(std::string_view service) {
  auto credential = platform::read_generic_credential(credential_target(service));
  if (!credential) {
    if (credential.error().is_os(platform::os_error::kNotFound)) return std::optional<std::string>();
    return CliError(ErrorCode::AUTH_TOKEN_REFRESH_FAILED,
                    "读取系统凭证库 refresh token 失败：" + credential.error().message(),
                    "请确认系统凭证库可用，或重新执行 cvcli auth login");
  }
  if (!is_valid_utf8(credential->secret)) {
    return CliError(ErrorCode::AUTH_TOKEN_REFRESH_FAILED,
                    "读取系统凭证库 refresh token 失败：secret is not UTF-8",
                    "请确认系统凭证库可用，或重新执行 cvcli auth login");
  }
  return std::optional<std::string>(std::move(credential->secret));
}

CliStatus delete_credential(std::string_view service) {
  auto removed = platform::delete_generic_credential(credential_target(service));
  // An entry that does not exist counts as deleted, so repeating the call succeeds.
  if (!removed && !removed.error().is_os(platform::os_error::kNotFound)) {
    return CliError(ErrorCode::AUTH_TOKEN_REFRESH_FAILED, "清除系统凭证库失败：" + removed.error().message(),
                    "请检查系统凭证库状态后重试");
  }
  return {};
}

CliResult<AuthFile> read_auth_file() {
  CVCLI_TRY(const auto folder, config_dir());
  auto text = read_utf8_text_file(folder / kAuthFileName, kMaxStateFileBytes);
  // Any read failure lands here, not just a missing file, and is reported as not signed in. A file
  // that reads but does not parse is reported as invalid configuration instead.
  if (!text) {
    return CliError(ErrorCode::AUTH_NOT_LOGGED_IN, "认证文件不存在：" + text.error().message(),
                    "请先执行 cvcli auth login");
  }
  auto file = parse_auth_file(*text);
  if (!file) {
    return CliError(ErrorCode::CONFIG_INVALID, "认证文件格式不合法：" + file.error().message(),
                    "请重新执行 cvcli auth login");
  }
  // Blank is the normal state, because save_auth_file clears the field. A token that is present in
  // the file is used as it stands and the credential store is not asked.
  if (is_blank(file->refresh_token)) {
    CVCLI_TRY(auto stored, read_credential(kCredentialService));
    if (!stored || is_blank(*stored)) {
      return CliError(ErrorCode::AUTH_NOT_LOGGED_IN, "认证文件缺少 refresh token",
                      "请重新执行 cvcli auth login");
    }
    file->refresh_token = std::move(*stored);
  }
  return std::move(*file);
}

// Stores a new refresh token and rewrites the auth file around it. A missing or blank token is a
// successful no-op, so profile and settings are not saved either in that case.
CliStatus save_auth_file(const std::optional<std::string>& token, const std::optional<UserProfile>& profile,
                         const std::optional<AuthConfig>& settings) {
  if (!token || is_blank(*token)) return {};
  const std::string trimmed(trim_unicode_whitespace(*token));
  // Read before anything is overwritten, so that values the caller did not pass can be carried
  // over. An unreadable old file is not an error; there is just nothing to carry over. The pointer
  // below refers into present, which must stay alive while it is used.
  auto present = read_auth_file();
  const AuthFile* old = present.ok() ? &present.value() : nullptr;

  AuthFile record;
  record.version = 1;
  record.user = profile ? profile : (old != nullptr ? old->user : std::nullopt);
  // The four settings move as a group, from the caller or from the old file. With neither, the
  // optional ones stay unset and scopes stays empty.
  if (settings) {
    record.issuer = settings->issuer;
    record.client_id = settings->client_id;
    record.audience = settings->audience;
    record.scopes = settings->scopes;
  } else if (old != nullptr) {
    record.issuer = old->issuer;
    record.client_id = old->client_id;
    record.audience = old->audience;
    record.scopes = old->scopes;
  }
  record.updated_at = UtcInstant::now();
  record.refresh_token.clear();

  CVCLI_TRY(const auto folder, config_dir());
  if (auto created = platform::create_dir_all(folder); !created) {
    return CliError(ErrorCode::CONFIG_INVALID, "创建认证目录失败：" + created.error().message(),
                    std::string(kFolderSuggestion));
  }
  const platform::GenericCredential credential{credential_target(kCredentialService),
                                               std::string(kCredentialUser), trimmed};
  // The credential goes in before the file. If this write fails, the old file is untouched; if the
  // later file write fails, an old file with a blank token already picks up the new secret.
  if (auto stored = platform::write_generic_credential(credential); !stored)
    return store_access_error(stored.error());
  if (auto written = write_file_atomically(folder / kAuthFileName, write_auth_file(record)); !written) {
    return CliError(ErrorCode::CONFIG_INVALID, "写入认证文件失败：" + written.error().message(),
                    std::string(kFolderSuggestion));
  }
  return {};
}

// save_auth_file must not call this function: it is called from here, and goes through
// read_auth_file so that the two do not recurse.
CliResult<std::string> load_refresh_token() {
  if (auto file = read_auth_file()) return std::move(file->refresh_token);
  CVCLI_TRY(auto current, read_credential(kCredentialService));
  // The token is already in the current entry, so rebuilding the auth file is a convenience and
  // its failure is ignored.
  if (current && !is_blank(*current)) {
    (void)save_auth_file(current, std::nullopt, std::nullopt);
    return std::move(*current);
  }
  CVCLI_TRY(auto legacy, read_credential(kLegacyCredentialService));
  if (legacy && !is_blank(*legacy)) {
    // Here the save moves the token from the legacy entry to the current one, so a failure is
    // passed on. The legacy entry itself stays until sign-out.
    CVCLI_TRY_STATUS(save_auth_file(legacy, std::nullopt, std::nullopt));
    return std::move(*legacy);
  }
  return CliError(ErrorCode::AUTH_NOT_LOGGED_IN, "当前未登录", "请先执行 cvcli auth login");
}

CliResult<UserProfile> read_profile() {
  CVCLI_TRY(const auto folder, local_data_dir());
  auto text = read_utf8_text_file(folder / kProfileFileName, kMaxStateFileBytes);
  if (!text) {
    return CliError(ErrorCode::AUTH_NOT_LOGGED_IN, "用户信息缓存不存在：" + text.error().message(),
                    "请执行 cvcli auth login");
  }
  auto profile = parse_user_profile(*text);
  if (!profile) {
    return CliError(ErrorCode::CONFIG_INVALID, "用户信息缓存不合法：" + profile.error().message(),
                    "请重新执行 cvcli auth login");
  }
  return std::move(*profile);
}

// The cache can be rebuilt from a later token response, and standalone_refresh ignores a failure
// here.
CliStatus write_profile(const UserProfile& profile) {
  CVCLI_TRY(const auto folder, local_data_dir());
  if (auto created = platform::create_dir_all(folder); !created) {
    return CliError(ErrorCode::CONFIG_INVALID, "创建缓存目录失败：" + created.error().message(),
                    std::string(kFolderSuggestion));
  }
  if (auto written = write_file_atomically(folder / kProfileFileName, write_user_profile(profile));
      !written) {
    return CliError(ErrorCode::CONFIG_INVALID, "保存用户信息失败：" + written.error().message(),
                    std::string(kFolderSuggestion));
  }
  return {};
}

// Call this after revocation, since revoking reads the same tokens that are deleted here. Under a
// link nothing is touched and an error is returned. Otherwise individual removals are best effort,
// and only a failed folder lookup is reported, by which point the credential deletions have been
// attempted.
CliStatus clear_local_sign_in(const AuthClient& client) {
  if (client.is_link()) {
    return CliError(ErrorCode::AUTH_LOGIN_FAILED, "当前登录态由 Corvane Zuro 管理",
                    "请在 Corvane Zuro 中退出登录");
  }
  (void)delete_credential(kCredentialService);
  (void)delete_credential(kLegacyCredentialService);
  CVCLI_TRY(const auto folder, config_dir());
  (void)remove_file_with_retry(folder / kAuthFileName);
  // Signed out, nothing is refreshed: the refresh lock goes too.
  (void)remove_file_with_retry(folder / kRefreshLockFileName);
  CVCLI_TRY(const auto local_folder, local_data_dir());
  (void)remove_file_with_retry(local_folder / kProfileFileName);
  return {};
}

std::timed_mutex& refresh_lock() {
  static std::timed_mutex lock;  // initialised once, safely, on first use
  return lock;
}

// Takes the process-wide mutex, then the lock file. Each wait has its own limit, so with wait at
// 5000 ms a call can block for about 10 seconds. A thread that holds a guard must not call this
// again, because std::timed_mutex is not recursive.
CliResult<RefreshGuard> RefreshGuard::acquire(std::chrono::milliseconds wait) {
  // Deferred so that the timed attempt below does the locking. Every early return from here on
  // releases the mutex through this object's destructor.
  std::unique_lock process_lock(refresh_lock(), std::defer_lock);
  if (!process_lock.try_lock_for(wait)) {
    return CliError(ErrorCode::AUTH_TOKEN_REFRESH_FAILED, "等待其他刷新完成超时", "请稍后重试");
  }
  CVCLI_TRY(const auto folder, config_dir());
  // The lock file lives in this folder, which may not exist before the first save.
  if (auto created = platform::create_dir_all(folder); !created) {
    return CliError(ErrorCode::CONFIG_INVALID, "创建认证目录失败：" + created.error().message(),
                    std::string(kFolderSuggestion));
  }
  auto file_lock = platform::FileLock::acquire(folder / kRefreshLockFileName, wait);
  if (!file_lock) {
    return CliError(ErrorCode::AUTH_TOKEN_REFRESH_FAILED,
                    "等待其他 cvcli 进程刷新登录态失败：" + file_lock.error().message(), "请稍后重试");
  }
  // Moving both locks into the guard keeps them held after this function returns.
  return RefreshGuard(std::move(process_lock), std::move(*file_lock));
}

}  // namespace corvane::cvcli::auth
