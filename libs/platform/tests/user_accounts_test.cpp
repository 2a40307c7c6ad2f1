/*
 * Checks the lookups from a user id to its account name and profile folder, and the owner reported
 * for a path. The profile test runs against a simulated machine, while the owner test uses real
 * files in a temporary folder.
 */
#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/os_error.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_machine.h"
#include "platform/testing/symlink.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wine.h"
#include "platform/user_accounts.h"

namespace corvane::platform {
namespace {

TEST(UserAccounts, ProfileOfAUserIdLiesUnderTheMachineRootByAccountName) {
  // The name given here is meant to differ from the account's, so a profile path built from it
  // would fail the comparison below.
  testing::ScopedMachine machine("someone-else");
  auto name = account_name_for_user_id(current_user_id());
  ASSERT_TRUE(name.ok());
  auto profile = user_profile_dir_for_user_id(current_user_id());
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(*profile, machine.root() / "Users" / *name) << "the account's name, not USERNAME";
  // The id is above 2147483647, so the expected message also shows that ids are printed as
  // unsigned numbers.
  auto missing = account_name_for_user_id(4000000000u);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no account for user id 4000000000");
}

TEST(UserAccounts, OwnerOfALinkIsTheLinksOwn) {
  CORVANE_SKIP_UNDER_WINE(testing::kNoLinksUnderWine);
  testing::TempFolder dir;
  ASSERT_TRUE(write_file(dir / "target", "x").ok());
  ASSERT_TRUE(testing::make_symlink(dir / "target", dir / "link"));
  auto owner = path_owner_id(dir / "link");
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(*owner, current_user_id());
  EXPECT_FALSE(path_owner_id(dir / "nothing").ok());
}

}  // namespace
}  // namespace corvane::platform
