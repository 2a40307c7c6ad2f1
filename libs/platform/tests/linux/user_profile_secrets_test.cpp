// The stand-in's users are profiles: another profile is another user, whose key and credentials
// this one cannot use, and the files of both are private (on Windows the system keeps them).
#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "platform/dpapi.h"
#include "platform/file_system.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"

namespace corvane::platform {
namespace {

// Switching user means pointing USERPROFILE at another folder. env_ is declared last and so
// destroyed first, while both profile folders still exist.
class UserProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override { become(alice_); }
  void become(const testing::TempFolder& profile) { env_.set("USERPROFILE", profile.path().string()); }
  // The mask keeps the nine permission bits, so file type and sticky bits don't disturb the
  // comparison.
  std::uint32_t mode_of(const Path& path) { return file_metadata(path).value().mode & 0777; }

  testing::TempFolder alice_;
  testing::TempFolder bob_;
  testing::ScopedEnv env_;
};

// Protecting the first blob also leaves the user's key file in the profile, whose modes are
// checked before the switch.
TEST_F(UserProfilesTest, ABlobOpensForItsUserOnly) {
  auto blob = dpapi_protect("alice's").value();
  const Path key = alice_ / "AppData/Roaming/Microsoft/Protect/corvane-user.key";
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);

  // Bob fails twice for different reasons: first before he has protected anything, then after
  // doing so, when a key of his own must not open alice's blob either.
  become(bob_);
  auto foreign = dpapi_unprotect(blob);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().os_code(), os_error::kBadKeyState);
  EXPECT_EQ(foreign.error().message(), "Key not valid for use in specified state. (os error -2146893813)");
  ASSERT_TRUE(dpapi_protect("bob's").ok());
  EXPECT_EQ(dpapi_unprotect(blob).error().os_code(), os_error::kBadKeyState) << "bob's own key differs";
}

TEST_F(UserProfilesTest, CredentialsArePrivateFilesOfTheirUser) {
  ASSERT_TRUE(write_generic_credential({"corvane-cvcli", "logto-refresh-token", "rt-2"}).ok());
  const Path dir = alice_ / "AppData/Roaming/Microsoft/Credentials";
  auto entries = list_directory(dir).value();
  // This has to stop the test on failure, because entries[0] is used below; the file's name is
  // taken from the listing instead of being assumed.
  ASSERT_EQ(entries.size(), 1u) << "no temporary file left";
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / entries[0].name), 0600u);
  EXPECT_EQ(read_file_bounded(dir / entries[0].name, 4096).value().find("rt-2"), std::string::npos)
      << "never in the clear";

  // Bob gets not found rather than access denied: the lookup goes to his own profile and never
  // meets alice's file.
  become(bob_);
  EXPECT_EQ(read_generic_credential("corvane-cvcli").error().os_code(), os_error::kNotFound);
}

}  // namespace
}  // namespace corvane::platform
