/*
 * Tests what a sign-out removes, and what is reported when files resist deletion. The cases fill
 * the data folder with current and older files, run a cleanup, and then look at the folder, the
 * token slots and the error text. File faults on the remove operation stand for files held open or
 * locked, either for a few attempts or for as long as the fault lives.
 */
#include "session/credential_cleanup.h"

#include "app/persisted_state.h"
#include "helper_client/legacy_access_token.h"
#include "platform/file_faults.h"
#include "session/sign_in_store.h"
#include "session/token_commits.h"
#include "session_fixture.h"

namespace corvane::client {
namespace {

using testing::SessionTest;

class CredentialCleanupTest : public SessionTest {
 protected:
  // A folder that cannot be listed gives an empty list, so a comparison with expected names fails
  // there instead of the helper.
  std::vector<std::string> data_files() {
    std::vector<std::string> names;
    auto entries = platform::list_directory(data_dir());
    if (!entries.ok()) return names;
    for (const auto& entry : *entries) names.push_back(entry.name);
    return names;
  }
  CleanupTimings quick_{std::chrono::milliseconds(2)};
};

TEST_F(CredentialCleanupTest, ASignOutLeavesOnlyTheEmptyRecord) {
  const auto exp = static_cast<std::int64_t>(unix_time_now()) + 3600;
  const std::string primary = testing::account_token("https://auth", "u1");
  ASSERT_TRUE(commit_access_token(*state_, primary, exp, 0).ok());
  // Passing a session also writes the model session file, so the sign-out has that to delete as
  // well as both slots to empty.
  ASSERT_TRUE(commit_llm_access_token(*state_, primary, exp, 0, ModelSession{primary, "refresh"}).ok());
  ASSERT_TRUE(primary_login_storage_op(primary_login_namespace(state_->oauth_config),
                                       SetTokenRequest{TokenKey::RefreshToken, "r1"})
                  .ok());
  for (const std::string name : {"access_token", "access_token_expires_at", "expires_at",
                                 "primary_login.v1.unreadable-00000000-0000-4000-8000-000000000000"}) {
    ASSERT_TRUE(platform::write_file(data_file(name), "x").ok());
  }
  // A poisoned token lock does not keep the token alive.
  try {
    // The exception leaves the block while the guard is held, and that marks the lock as poisoned;
    // the slot still contains the token.
    auto held = state_->access_token_cell->lock();
    throw std::runtime_error("fail while holding");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state_->access_token_cell->is_poisoned());

  // The file step is handed in as a callable, which lets the test use its short retry pauses.
  ASSERT_TRUE(
      run(clear_persisted_access_token(state_, [this] { return clear_access_token_files(quick_); })).ok());
  EXPECT_EQ(data_files(), std::vector<std::string>{std::string(kPrimaryLoginFileName)});
  EXPECT_EQ(unprotected(kPrimaryLoginFileName),
            R"({"namespace":"","tokens":{"idToken":null,"refreshToken":null}})");
  // The access token's lock was poisoned above, so a plain lock() could report an error;
  // lock_recovering reaches the slot regardless. The model slot's lock was not poisoned and is
  // taken normally.
  EXPECT_FALSE(*state_->access_token_cell->lock_recovering());
  EXPECT_FALSE(**state_->llm_token_cell->lock());
}

TEST_F(CredentialCleanupTest, FilesThatCannotBeDeletedAreRetriedAndNamedInOrder) {
  for (const std::string name : {"access_token", "access_token.dpapi", "model_session.v1", "expires_at"}) {
    ASSERT_TRUE(platform::create_dir_all(data_dir()).ok());
    ASSERT_TRUE(platform::write_file(data_file(name), "x").ok());
  }
  {
    // Held for less than the retries: two failed attempts, then success.
    platform::ScopedFileFault briefly({platform::FileOp::remove, "access_token.dpapi", 32, 2});
    EXPECT_TRUE(clear_access_token_files(quick_).ok());
    EXPECT_EQ(briefly.hits(), 2);
  }
  // The first part removed these files, so they are written again for the lasting faults below.
  for (const std::string name : {"access_token.dpapi", "model_session.v1", "expires_at"}) {
    ASSERT_TRUE(platform::write_file(data_file(name), "x").ok());
  }
  platform::ScopedFileFault token({platform::FileOp::remove, "access_token.dpapi", 32, -1});
  platform::ScopedFileFault session({platform::FileOp::remove, "model_session.v1", 32, -1});
  const Status failed = clear_access_token_files(quick_);
  ASSERT_FALSE(failed.ok());
  const std::string message = failed.error().message();
  EXPECT_TRUE(message.starts_with("Cannot durably clear access token files: Cannot delete ")) << message;
  EXPECT_LT(message.find("access_token.dpapi"), message.find("model_session.v1")) << message;
  // Failures are joined by "; ". Finding none after model_session.v1 shows that it is the last one
  // named, so expires_at, which could be deleted, is not listed.
  EXPECT_EQ(message.find("; ", message.find("model_session.v1")), std::string::npos) << message;
  // Three attempts were made before giving up, which is why the two failures in the first part
  // still ended in success.
  EXPECT_EQ(token.hits(), 3);
  // The files that stay do not stop the pass: one that comes after them is still deleted.
  EXPECT_FALSE(platform::path_exists(data_file("expires_at")));
}

TEST_F(CredentialCleanupTest, SessionMetadataIsRemovedAsFarAsItCanBe) {
  // Both files are tried in every attempt; only the one that stays is named.
  ASSERT_TRUE(platform::create_dir_all(data_dir()).ok());
  ASSERT_TRUE(platform::write_file(data_file(kDeviceIdFileName), "device-1").ok());
  ASSERT_TRUE(platform::write_file(data_file(kUserIntentFileName), "connected").ok());
  platform::ScopedFileFault stuck({platform::FileOp::remove, "device_id", 5, -1});
  const Status failed = run(clear_session_metadata(*state_));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message().starts_with("Cannot durably clear session metadata: Cannot delete "));
  // The message names what is left behind, so the file that was removed must not appear in it.
  EXPECT_EQ(failed.error().message().find("user_intent"), std::string::npos);
  EXPECT_FALSE(platform::path_exists(data_file(kUserIntentFileName)));
  EXPECT_TRUE(platform::path_exists(data_file(kDeviceIdFileName)));
}

}  // namespace
}  // namespace corvane::client
