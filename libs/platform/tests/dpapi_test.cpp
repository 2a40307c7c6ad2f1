/*
 * Checks that protected blobs decrypt to exactly what went in, that damaged ones are refused, and
 * that stored credentials can be written, read, replaced and deleted. The fixtures build on each
 * other: the base holds the scoped user profile for the length of a test, and the credential
 * fixture adds unique names and their removal. Failures are provoked by scoped file faults, which
 * act only inside their block, so the reads after a block show what the store really kept.
 */
#include "platform/dpapi.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/random.h"
#include "platform/credential_store.h"
#include "platform/file_faults.h"
#include "platform/testing/scoped_user_profile.h"

namespace corvane::platform {
namespace {

class SecretsTest : public ::testing::Test {
 protected:
  // A base-class member, so it is still in place when a derived fixture's TearDown deletes its
  // credentials.
  testing::ScopedUserProfile profile_;
};

using DpapiTest = SecretsTest;

TEST_F(DpapiTest, BlobRoundTripsAndNeverHoldsTheClearText) {
  // The length is given because the text holds a zero byte, where a plain literal would end: 9
  // bytes, the zero, 7 bytes and 0xff make 18.
  const std::string secret("identity \0 bytes \xff", 18);
  auto blob = dpapi_protect(secret);
  ASSERT_TRUE(blob.ok()) << blob.error().message();
  EXPECT_EQ(blob->find("identity"), std::string::npos);
  EXPECT_EQ(dpapi_unprotect(*blob).value(), secret);
  EXPECT_NE(dpapi_protect(secret).value(), *blob) << "every blob is made afresh";
  EXPECT_EQ(dpapi_unprotect(dpapi_protect("").value()).value(), "");
}

TEST_F(DpapiTest, DamagedBlobsAreInvalidData) {
  auto blob = dpapi_protect("payload").value();
  std::string flipped = blob;
  // One changed bit in the last byte keeps the length right, so only a check of the content can
  // notice it.
  flipped.back() ^= 1;
  std::string truncated = blob.substr(0, 20);
  for (const std::string& bad :
       {flipped, truncated, std::string("not a blob at all, just text"), std::string()}) {
    auto result = dpapi_unprotect(bad);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().os_code(), os_error::kInvalidData);
  }
}

TEST_F(DpapiTest, ConcurrentFirstUseAgreesOnOneKey) {
  // Sized before the threads start: each thread writes its own element by reference, and a growing
  // vector would move them.
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  // A failed call leaves an empty blob, which does not decrypt, so it shows up below as "broken".
  for (auto& blob : blobs) threads.emplace_back([&blob] { blob = dpapi_protect("same").value_or(""); });
  for (auto& thread : threads) thread.join();
  for (const auto& blob : blobs) EXPECT_EQ(dpapi_unprotect(blob).value_or("broken"), "same");
}

// Credentials of the account running the tests: names of this test's own, removed afterwards.
class CredentialStoreTest : public SecretsTest {
 protected:
  // Results are dropped because a test may have deleted its credential already, which gives
  // kNotFound.
  void TearDown() override {
    for (const std::string& name : names_) (void)delete_generic_credential(name);
  }
  std::string target(const char* base) {
    // The name is noted before it is used, so it is cleaned up even when an ASSERT leaves the test
    // early.
    names_.push_back("corvane-test-" + std::string(base) + "-" + new_uuid_v4());
    return names_.back();
  }
  std::vector<std::string> names_;
};

// Changes ASCII letters only; digits, hyphens and other bytes stay as they are.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

TEST_F(CredentialStoreTest, WriteReadReplaceDelete) {
  const std::string name = target("cvcli");
  EXPECT_EQ(read_generic_credential(name).error().os_code(), os_error::kNotFound);
  EXPECT_EQ(delete_generic_credential(name).error().os_code(), os_error::kNotFound);

  ASSERT_TRUE(write_generic_credential({name, "logto-refresh-token", "rt-1"}).ok());
  ASSERT_TRUE(write_generic_credential({name, "logto-refresh-token", "rt-2"}).ok());
  auto read = read_generic_credential(upper(name));
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->target_name, name) << "names ignore case and keep their own";
  EXPECT_EQ(read->user_name, "logto-refresh-token");
  EXPECT_EQ(read->secret, "rt-2");

  const std::string largest(kMaxCredentialSecretBytes, '\x01');
  ASSERT_TRUE(write_generic_credential({name, "", largest}).ok());
  EXPECT_EQ(read_generic_credential(name).value().secret, largest);
  EXPECT_EQ(read_generic_credential(name).value().user_name, "");

  ASSERT_TRUE(delete_generic_credential(name).ok());
  EXPECT_EQ(read_generic_credential(name).error().os_code(), os_error::kNotFound);
}

TEST_F(CredentialStoreTest, StoreFailuresAreNotNotFound) {
  const std::string name = target("faults");
  ASSERT_TRUE(write_generic_credential({name, "u", "old"}).ok());
  {
    ScopedFileFault fault({FileOp::rename, "Credentials", os_error::kAccessDenied, -1});
    EXPECT_EQ(write_generic_credential({name, "u", "new"}).error().os_code(), os_error::kAccessDenied);
  }
  EXPECT_EQ(read_generic_credential(name).value().secret, "old") << "a failed write keeps the old secret";
  {
    ScopedFileFault fault({FileOp::open, "Credentials", os_error::kSharingViolation, -1});
    EXPECT_EQ(read_generic_credential(name).error().os_code(), os_error::kSharingViolation);
  }
  // The limits hold whatever the system's credential manager would take.
  EXPECT_EQ(write_generic_credential({"", "u", "s"}).error().os_code(), os_error::kInvalidParameter);
  // One byte above the largest secret that WriteReadReplaceDelete stores; the refusal must leave
  // the old one readable.
  EXPECT_EQ(write_generic_credential({name, "u", std::string(kMaxCredentialSecretBytes + 1, 'x')})
                .error()
                .os_code(),
            os_error::kInvalidParameter);
  EXPECT_EQ(read_generic_credential(name).value().secret, "old");
}

}  // namespace
}  // namespace corvane::platform
