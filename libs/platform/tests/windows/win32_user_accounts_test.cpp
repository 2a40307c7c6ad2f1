// User accounts on Windows: ids stand for SIDs, names and profiles are the system's.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "account_ids.h"
#include "platform/environment.h"
#include "platform/machine.h"
#include "platform/os_error.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_machine.h"
#include "platform/user_accounts.h"
#include "wide_text.h"

namespace corvane::platform {
namespace {

using Path = std::filesystem::path;

std::string system_user_name() {
  wchar_t name[257];
  // The size goes in as the buffer's capacity and comes back as the length with the terminating
  // null. For "bob" it returns 4, hence the `size - 1` below.
  DWORD size = 257;
  EXPECT_TRUE(::GetUserNameW(name, &size));
  return win32::to_utf8(std::wstring(name, size - 1)).value();
}

TEST(Win32UserAccountsTest, TheCurrentUserIsTheTokensAccountWithTheSystemsName) {
  const std::uint32_t self = current_user_id();
  EXPECT_NE(self, win32::kUnknownAccountId);
  EXPECT_NE(self, win32::kSystemAccountId) << "the tests run as a user, not as the system";
  // Asking twice shows that the number is stable within the process, so callers may compare ids.
  EXPECT_EQ(current_user_id(), self) << "one account, one number";
  EXPECT_EQ(account_name_for_user_id(self).value(), system_user_name());
  EXPECT_EQ(account_name_for_user_id(win32::kSystemAccountId).value(), "SYSTEM");
  // The unknown id is the largest 32-bit value; looking it up is an error, not an empty name.
  EXPECT_EQ(account_name_for_user_id(win32::kUnknownAccountId).error().message(),
            "no account for user id 4294967295");
}

TEST(Win32UserAccountsTest, OnARealMachineTheProfileIsTheOneWindowsKeepsForTheAccount) {
  testing::ScopedEnv env;
  // The variable is cleared before the lookup so that the answer can be compared with the real
  // USERPROFILE.
  env.set(std::string(kMachineRootVariable), std::nullopt);
  const std::optional<std::string> own_profile = get_env("USERPROFILE");
  ASSERT_TRUE(own_profile);
  auto profile = user_profile_dir_for_user_id(current_user_id());
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(
      ::CompareStringOrdinal(profile->c_str(), -1, win32::to_wide(*own_profile).value().c_str(), -1, TRUE),
      CSTR_EQUAL)
      << profile->string() << " vs " << *own_profile;
}

TEST(Win32UserAccountsTest, OwnerOfAPathIsReadFromItsSecurityDescriptor) {
  testing::ScopedMachine machine;
  const Path file = machine / "mine.txt";
  // The unnamed stream closes at the end of this statement, so the file is complete and unlocked
  // before its owner is read.
  std::ofstream(file) << "x";
  auto owner = path_owner_id(file);
  ASSERT_TRUE(owner) << owner.error().message();
  auto folder_owner = path_owner_id(machine.root());
  ASSERT_TRUE(folder_owner) << folder_owner.error().message();
  EXPECT_EQ(*owner, *folder_owner) << "what one process creates has one owner";
  // Windows may give what an elevated process creates to the Administrators group, which the test
  // expects under the same number as the system account.
  EXPECT_TRUE(*owner == current_user_id() || *owner == win32::kSystemAccountId)
      << "the user, or the Administrators group for an elevated one";

  // A path that does not exist must give the system's own error, not the unknown id.
  auto missing = path_owner_id(machine / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_os(os_error::kFileNotFound)) << missing.error().message();
}

}  // namespace
}  // namespace corvane::platform
