/*
 * Checks the summary that summarize_auth_state gives for a signed-out user in standalone mode,
 * with nothing stored, with only a cached profile, and with a stored file whose refresh token is
 * blank. Each test prepares its files inside a SignInTestEnv and then compares the summary's
 * flags, message and user.
 */
#include "auth_core/auth_state.h"

#include <gtest/gtest.h>

#include "auth_core/auth_client.h"
#include "auth_core/sign_in_store.h"
#include "platform/file_system.h"
#include "sign_in_test_env.h"

namespace corvane::cvcli::auth {
namespace {

// Makes a new client on each call, so a test can write a file between two calls and compare the
// summaries.
AuthStateSummary standalone_summary() {
  auto client = AuthClient::create(Config::defaults());
  EXPECT_TRUE(client.ok());
  auto summary = summarize_auth_state(*client);
  EXPECT_TRUE(summary.ok());
  return *summary;
}

TEST(AuthStateSummaryTest, SignedOutWithNothingStored) {
  testing::SignInTestEnv env;
  const AuthStateSummary summary = standalone_summary();
  EXPECT_EQ(summary.mode, "standalone");
  EXPECT_FALSE(summary.logged_in);
  EXPECT_FALSE(summary.token_valid);
  EXPECT_EQ(summary.message, "未登录");
  EXPECT_FALSE(summary.user);
}

TEST(AuthStateSummaryTest, AUserKnownOnlyFromTheProfileWhileSignedOut) {
  testing::SignInTestEnv env;
  ASSERT_TRUE(write_profile(UserProfile{"u-7", "只在缓存里", std::nullopt}).ok());
  const AuthStateSummary summary = standalone_summary();
  EXPECT_FALSE(summary.logged_in);
  EXPECT_EQ(summary.message, "未登录");
  // The cached user is still reported while signed out, so a present user does not imply a login.
  EXPECT_EQ(summary.user, (UserProfile{"u-7", "只在缓存里", std::nullopt}));
}

TEST(AuthStateSummaryTest, ABlankStoredTokenWithAStoredUserIsSignedOut) {
  testing::SignInTestEnv env;
  // The directory has to exist before auth.json can be written into it.
  ASSERT_TRUE(platform::create_dir_all(env.tool_dir()));
  // The refresh token is two spaces, which counts as no token at all.
  ASSERT_TRUE(platform::write_file(
      env.tool_dir() / "auth.json",
      R"({"version":1,"refresh_token":"  ","user":{"user_id":"u-1","name":"文件里的用户","email":"a@b.c"},)"
      R"("scopes":[],"updated_at":"2026-01-02T03:04:05Z"})"));
  // Without a refresh token the file's user is not taken: no user without a profile cache, …
  AuthStateSummary summary = standalone_summary();
  EXPECT_FALSE(summary.logged_in);
  EXPECT_EQ(summary.message, "未登录");
  EXPECT_FALSE(summary.user);
  // … the cached profile's user with one.
  ASSERT_TRUE(write_profile(UserProfile{"u-2", std::nullopt, std::nullopt}).ok());
  summary = standalone_summary();
  EXPECT_FALSE(summary.logged_in);
  EXPECT_EQ(summary.user, (UserProfile{"u-2", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace corvane::cvcli::auth
