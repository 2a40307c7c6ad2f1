/*
 * Looks up the process's effective user, an account's name, a path's owner and a profile folder,
 * which is built from the account name under the machine root and not from the passwd home
 * directory.
 */
#include "platform/user_accounts.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/machine.h"
#include "platform/os_error.h"

namespace corvane::platform {

std::uint32_t current_user_id() {
  return static_cast<std::uint32_t>(::geteuid());
}

Result<std::string> account_name_for_user_id(std::uint32_t uid) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* result = nullptr;
  // With no matching entry getpwuid_r still returns 0 and leaves result null, hence both tests.
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_name != nullptr && result->pw_name[0] != '\0') {
    return std::string(result->pw_name);
  }
  return Error("no account for user id " + std::to_string(uid));
}

Result<std::filesystem::path> user_profile_dir_for_user_id(std::uint32_t uid) {
  CORVANE_TRY(std::string name, account_name_for_user_id(uid));
  return machine_root() / "Users" / name;
}

Result<std::uint32_t> path_owner_id(const std::filesystem::path& path) {
  struct stat st {};
  // lstat reports a symbolic link's own owner, not its target's.
  if (::lstat(path.c_str(), &st) != 0) return last_os_error();
  return static_cast<std::uint32_t>(st.st_uid);
}

}  // namespace corvane::platform
