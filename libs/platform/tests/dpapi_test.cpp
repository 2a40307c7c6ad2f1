#include "platform/dpapi.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "platform/environment.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"

namespace corvane::platform {
namespace {

// Two user profiles on one simulated machine; `become` switches the current user.
class UserProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override { become(alice_); }
  void become(const testing::TempFolder& profile) { env_.set("USERPROFILE", profile.path().string()); }
  std::uint32_t mode_of(const Path& path) { return file_metadata(path).value().mode & 0777; }

  testing::TempFolder alice_;
  testing::TempFolder bob_;
  testing::ScopedEnv env_;
};

using DpapiTest = UserProfilesTest;

TEST_F(DpapiTest, BlobRoundTripsForItsUserOnly) {
  const std::string secret("identity \0 bytes \xff", 18);
  auto blob = dpapi_protect(secret);
  ASSERT_TRUE(blob.ok()) << blob.error().message();
  EXPECT_EQ(blob->find("identity"), std::string::npos);
  EXPECT_EQ(dpapi_unprotect(*blob).value(), secret);
  EXPECT_NE(dpapi_protect(secret).value(), *blob) << "a fresh nonce per blob";

  const Path key = alice_ / "AppData/Roaming/Microsoft/Protect/corvane-user.key";
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);

  become(bob_);
  auto foreign = dpapi_unprotect(*blob);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().os_code(), os_error::kBadKeyState);
  EXPECT_EQ(foreign.error().message(), "Key not valid for use in specified state. (os error -2146893813)");
  ASSERT_TRUE(dpapi_protect("bob's").ok());
  EXPECT_EQ(dpapi_unprotect(*blob).error().os_code(), os_error::kBadKeyState) << "bob's own key differs";
}

TEST_F(DpapiTest, DamagedBlobsAreInvalidData) {
  auto blob = dpapi_protect("payload").value();
  std::string flipped = blob;
  flipped.back() ^= 1;
  std::string truncated = blob.substr(0, 20);
  for (const std::string& bad :
       {flipped, truncated, std::string("not a blob at all, just text"), std::string()}) {
    auto result = dpapi_unprotect(bad);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().os_code(), os_error::kInvalidData);
  }
  EXPECT_EQ(dpapi_unprotect(dpapi_protect("").value()).value(), "");
}

TEST_F(DpapiTest, ConcurrentFirstUseAgreesOnOneKey) {
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  for (auto& blob : blobs) threads.emplace_back([&blob] { blob = dpapi_protect("same").value_or(""); });
  for (auto& thread : threads) thread.join();
  for (const auto& blob : blobs) EXPECT_EQ(dpapi_unprotect(blob).value_or("broken"), "same");
}

using CredentialStoreTest = UserProfilesTest;

TEST_F(CredentialStoreTest, WriteReadReplaceDelete) {
  EXPECT_EQ(read_generic_credential("corvane-cvcli").error().os_code(), os_error::kNotFound);
  EXPECT_EQ(delete_generic_credential("corvane-cvcli").error().os_code(), os_error::kNotFound);

  ASSERT_TRUE(write_generic_credential({"corvane-cvcli", "logto-refresh-token", "rt-1"}).ok());
  ASSERT_TRUE(write_generic_credential({"corvane-cvcli", "logto-refresh-token", "rt-2"}).ok());
  auto read = read_generic_credential("CORVANE-CVCLI");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->target_name, "corvane-cvcli");
  EXPECT_EQ(read->user_name, "logto-refresh-token");
  EXPECT_EQ(read->secret, "rt-2");

  const Path dir = alice_ / "AppData/Roaming/Microsoft/Credentials";
  auto entries = list_directory(dir).value();
  ASSERT_EQ(entries.size(), 1u) << "no temporary file left";
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / entries[0].name), 0600u);
  EXPECT_EQ(read_file_bounded(dir / entries[0].name, 4096).value().find("rt-2"), std::string::npos)
      << "never in the clear";

  become(bob_);
  EXPECT_EQ(read_generic_credential("corvane-cvcli").error().os_code(), os_error::kNotFound);
  become(alice_);
  ASSERT_TRUE(delete_generic_credential("corvane-cvcli").ok());
  EXPECT_EQ(read_generic_credential("corvane-cvcli").error().os_code(), os_error::kNotFound);
}

TEST_F(CredentialStoreTest, StoreFailuresAreNotNotFound) {
  ASSERT_TRUE(write_generic_credential({"t", "u", "old"}).ok());
  {
    ScopedFileFault fault({FileOp::rename, "Credentials", os_error::kAccessDenied, -1});
    EXPECT_EQ(write_generic_credential({"t", "u", "new"}).error().os_code(), os_error::kAccessDenied);
  }
  EXPECT_EQ(read_generic_credential("t").value().secret, "old") << "a failed write keeps the old secret";
  {
    ScopedFileFault fault({FileOp::open, "Credentials", os_error::kSharingViolation, -1});
    EXPECT_EQ(read_generic_credential("t").error().os_code(), os_error::kSharingViolation);
  }
  EXPECT_EQ(write_generic_credential({"", "u", "s"}).error().os_code(), os_error::kInvalidParameter);
  EXPECT_EQ(write_generic_credential({"t", "u", std::string(2561, 'x')}).error().os_code(),
            os_error::kInvalidParameter);
}

}  // namespace
}  // namespace corvane::platform
