#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/canonical_path.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/os_error.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#include "platform/user_accounts.h"

namespace corvane::platform {
namespace {

TEST(UserAccounts, ProfileOfAUserIdLiesUnderTheMachineRootByAccountName) {
  testing::TempFolder root;
  testing::ScopedEnv env;
  env.set(std::string(kMachineRootVariable), root.path().string());
  auto name = account_name_for_user_id(current_user_id());
  ASSERT_TRUE(name.ok());
  auto profile = user_profile_dir_for_user_id(current_user_id());
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(*profile, root.path() / "Users" / *name);
  auto missing = account_name_for_user_id(4000000000u);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no account for user id 4000000000");
}

TEST(UserAccounts, OwnerOfALinkIsTheLinksOwnAndCanonicalPathResolvesLinks) {
  testing::TempFolder dir;
  ASSERT_TRUE(write_file(dir / "target", "x").ok());
  std::filesystem::create_symlink(dir / "target", dir / "link");
  auto owner = path_owner_id(dir / "link");
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(*owner, current_user_id());
  auto canonical = canonical_path(dir.path() / "." / "link");
  ASSERT_TRUE(canonical.ok());
  EXPECT_EQ(*canonical, std::filesystem::canonical(dir / "target"));
  auto missing = canonical_path(dir / "nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_os(os_error::kFileNotFound));
  EXPECT_FALSE(path_owner_id(dir / "nothing").ok());
}

}  // namespace
}  // namespace corvane::platform
