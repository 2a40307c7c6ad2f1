// The stored standalone sign-in: the refresh token in the user's credential store (service
// "corvane-cvcli", user "logto-refresh-token"), `auth.json` in the tool folder (APPDATA\CVCLI)
// with the signed-in user and the identity-provider settings but an empty `refresh_token`, and
// `profile.json` in the local folder (LOCALAPPDATA\CVCLI).
//
// Files are replaced whole (temporary sibling and rename); the credential is stored before
// `auth.json`. An older `auth.json` that still carries its token is read with it and migrated by
// the next save. Blocking file and credential-store calls throughout.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth_core/auth_client.h"
#include "auth_core/sign_in_records.h"
#include "cli_core/cli_result.h"
#include "cli_core/config.h"
#include "platform/file_lock.h"

namespace corvane::cvcli::auth {

inline constexpr std::string_view kCredentialService = "corvane-cvcli";
inline constexpr std::string_view kLegacyCredentialService = "corvane-ocr-next";
inline constexpr std::string_view kCredentialUser = "logto-refresh-token";
inline constexpr std::string_view kAuthFileName = "auth.json";
inline constexpr std::string_view kProfileFileName = "profile.json";
// The lock file in the tool folder that serialises refreshes of all cvcli processes.
inline constexpr std::string_view kRefreshLockFileName = "auth.json.lock";
// How long a refresh waits for another process's refresh to finish.
inline constexpr std::chrono::milliseconds kRefreshLockWait{120'000};

CliResult<AuthFile> read_auth_file();
// Stores the trimmed token (nothing when absent or blank) with the profile and settings, keeping
// the present file's values where an argument is absent.
CliStatus save_auth_file(const std::optional<std::string>& token, const std::optional<UserProfile>& profile,
                         const std::optional<AuthConfig>& settings);
// The stored refresh token: auth.json (with the credential store), else the current entry, else
// the older entry (migrated). AUTH_NOT_LOGGED_IN "当前未登录" when none exists.
CliResult<std::string> load_refresh_token();
CliResult<UserProfile> read_profile();
CliStatus write_profile(const UserProfile& profile);

// The generic credential's target name for an entry.
std::string credential_target(std::string_view service);
CliResult<std::optional<std::string>> read_credential(std::string_view service);
CliStatus delete_credential(std::string_view service);

// Removes both credential entries, `auth.json` and `profile.json`. AUTH_LOGIN_FAILED under the
// link provider, before anything is removed.
CliStatus clear_local_sign_in(const AuthClient& client);

// The process-wide refresh lock.
std::timed_mutex& refresh_lock();

// Held for one refresh: the process-wide lock, then the lock file shared by all processes.
class RefreshGuard {
 public:
  // AUTH_TOKEN_REFRESH_FAILED when the tool folder cannot be used or another process holds the
  // lock past `wait`.
  static CliResult<RefreshGuard> acquire(std::chrono::milliseconds wait = kRefreshLockWait);

 private:
  RefreshGuard(std::unique_lock<std::timed_mutex> process_lock, platform::FileLock file_lock)
      : process_lock_(std::move(process_lock)), file_lock_(std::move(file_lock)) {}
  std::unique_lock<std::timed_mutex> process_lock_;
  platform::FileLock file_lock_;
};

}  // namespace corvane::cvcli::auth
