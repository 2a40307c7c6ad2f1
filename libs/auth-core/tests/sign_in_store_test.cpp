/*
 * Exercises the stored sign-in: the refresh token lives in the platform's credential store, while
 * auth.json and profile.json hold the rest. Saving puts the token in the store and an empty string
 * in the file, and reading joins the two again. The tests also start from older or damaged states,
 * written directly through write_text() and store(), and check how loading and saving bring them
 * to the current form. Most checks therefore look at the raw file or entry beside the API's
 * answer.
 */
#include "auth_core/sign_in_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/credential_store.h"
#include "sign_in_test_env.h"

namespace corvane::cvcli::auth {
namespace {

std::string read_text(const std::filesystem::path& path) {
  // Binary mode keeps line ends as they are on disk, so exact comparisons hold on Windows too. A
  // file that cannot be opened reads as empty text.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the caller goes on.
  std::ofstream(path, std::ios::binary) << text;
}

// An empty optional means that there is no entry, which is different from a failed read.
std::optional<std::string> stored(std::string_view service) {
  return read_credential(service).value();
}

// Writes the entry without going through save_auth_file(), so a test can set up a token that no
// auth file knows about.
void store(std::string_view service, const std::string& token) {
  ASSERT_TRUE(
      platform::write_generic_credential({credential_target(service), std::string(kCredentialUser), token})
          .ok());
}

class SignInStoreTest : public ::testing::Test {
 protected:
  testing::SignInTestEnv env_;
};

TEST_F(SignInStoreTest, NothingStoredMeansNotSignedIn) {
  auto token = load_refresh_token();
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error(),
            CliError(ErrorCode::AUTH_NOT_LOGGED_IN, "当前未登录", "请先执行 cvcli auth login"));
  auto file = read_auth_file();
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().code(), ErrorCode::AUTH_NOT_LOGGED_IN);
  // Both calls give the same code but different messages: loading tells the user how to sign in,
  // reading names the absent file.
  EXPECT_TRUE(file.error().message().starts_with("认证文件不存在：")) << file.error().message();
}

TEST_F(SignInStoreTest, SaveKeepsTheTokenOnlyInTheCredentialStore) {
  AuthConfig settings = Config::defaults().auth;
  settings.issuer = "https://id.example/oidc";
  const UserProfile user{"u-1", "名字", std::nullopt};
  ASSERT_TRUE(save_auth_file(std::string("  rt-1 \n"), user, settings).ok());
  // The blanks and the newline around the token were trimmed before it was stored.
  EXPECT_EQ(stored(kCredentialService), "rt-1");
  // The file is read raw, because read_auth_file() fills in the token from the credential store
  // and would hide whether it was also on disk.
  const std::string text = read_text(env_.tool_dir() / "auth.json");
  EXPECT_NE(text.find("\"refresh_token\": \"\""), std::string::npos) << text;
  EXPECT_EQ(text.find("rt-1"), std::string::npos);
  auto file = read_auth_file();
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->refresh_token, "rt-1");
  EXPECT_EQ(file->user, user);
  EXPECT_EQ(file->issuer, "https://id.example/oidc");
  EXPECT_EQ(file->scopes, settings.scopes);

  // Neither profile nor settings: the earlier ones stay. A blank token writes nothing.
  ASSERT_TRUE(save_auth_file(std::string("rt-2"), std::nullopt, std::nullopt).ok());
  EXPECT_EQ(read_auth_file()->user, user);
  EXPECT_EQ(read_auth_file()->issuer, "https://id.example/oidc");
  // The call succeeds although nothing is saved, so success alone does not tell a caller that a
  // token was stored.
  ASSERT_TRUE(save_auth_file(std::string("   "), std::nullopt, std::nullopt).ok());
  EXPECT_EQ(load_refresh_token().value(), "rt-2");
}

TEST_F(SignInStoreTest, OlderFileWithItsTokenIsReadAndMigratedByTheNextSave) {
  write_text(
      env_.tool_dir() / "auth.json",
      R"({"version":1,"refresh_token":"old-rt","user":null,"scopes":[],"updated_at":"2025-01-01T00:00:00Z"})");
  EXPECT_EQ(read_auth_file()->refresh_token, "old-rt");
  // Reading the older file leaves the store untouched; the move happens in the save below.
  EXPECT_EQ(stored(kCredentialService), std::nullopt);
  // The argument is evaluated before the call, so the old token is out of the file before the file
  // is rewritten without it.
  ASSERT_TRUE(save_auth_file(read_auth_file()->refresh_token, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(stored(kCredentialService), "old-rt");
  EXPECT_EQ(read_text(env_.tool_dir() / "auth.json").find("old-rt"), std::string::npos);
}

TEST_F(SignInStoreTest, LoadFallsBackToTheEntriesAndRewritesTheFile) {
  write_text(env_.tool_dir() / "auth.json", "{ not json");
  store(kCredentialService, "entry-rt");
  EXPECT_EQ(load_refresh_token().value(), "entry-rt");
  // The file that was not JSON is now valid. User and scopes could not be recovered from it, so
  // they are empty.
  auto rewritten = read_auth_file();
  ASSERT_TRUE(rewritten.ok());
  EXPECT_FALSE(rewritten->user);
  EXPECT_TRUE(rewritten->scopes.empty());

  // An empty file token and no current entry: "missing token", then the older entry is tried.
  ASSERT_TRUE(delete_credential(kCredentialService).ok());
  // The rewritten file has an empty token by design, so without the entry there is nothing left to
  // fill it in.
  EXPECT_EQ(read_auth_file().error().message(), "认证文件缺少 refresh token");
  store(kLegacyCredentialService, "legacy-rt");
  EXPECT_EQ(load_refresh_token().value(), "legacy-rt");
  // The older entry's token was copied to the current service, so the next load finds it there
  // first.
  EXPECT_EQ(stored(kCredentialService), "legacy-rt");
}

TEST_F(SignInStoreTest, ProfileRoundTripAndErrors) {
  EXPECT_EQ(read_profile().error().code(), ErrorCode::AUTH_NOT_LOGGED_IN);
  ASSERT_TRUE(write_profile(UserProfile{"u", std::nullopt, "e@x"}).ok());
  EXPECT_EQ(read_text(env_.local_dir() / "profile.json"),
            "{\n  \"user_id\": \"u\",\n  \"name\": null,\n  \"email\": \"e@x\"\n}");
  write_text(env_.local_dir() / "profile.json", R"({"name":"n"})");
  // A profile that exists but lacks its user_id is a configuration error, not the signed-out state
  // reported for a missing file.
  EXPECT_EQ(read_profile().error().code(), ErrorCode::CONFIG_INVALID);
}

TEST_F(SignInStoreTest, LogoutRemovesEveryTraceAndIsRefusedInLinkMode) {
  store(kLegacyCredentialService, "legacy");
  ASSERT_TRUE(save_auth_file(std::string("rt"), UserProfile{"u", {}, {}}, std::nullopt).ok());
  ASSERT_TRUE(write_profile(UserProfile{"u", {}, {}}).ok());
  Config config = Config::defaults();

  // Both clients are made from the same config and differ by the environment, so the variables
  // must be set before each create().
  env_.set("CVCLI_AUTH_PROVIDER", "link");
  env_.set("CVCLI_LINK_BROKER_ENDPOINT", R"(\\.\pipe\x)");
  env_.set("CVCLI_LINK_BROKER_CAPABILITY", std::string(43, 'c'));
  auto link = AuthClient::create(config);
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(clear_local_sign_in(*link).error(),
            CliError(ErrorCode::AUTH_LOGIN_FAILED, "当前登录态由 Corvane Zuro 管理",
                     "请在 Corvane Zuro 中退出登录"));
  // The refusal comes before anything is deleted.
  EXPECT_EQ(stored(kCredentialService), "rt");

  env_.set("CVCLI_AUTH_PROVIDER", "standalone");
  auto standalone = AuthClient::create(config);
  ASSERT_TRUE(clear_local_sign_in(*standalone).ok());
  EXPECT_EQ(stored(kCredentialService), std::nullopt);
  EXPECT_EQ(stored(kLegacyCredentialService), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(env_.tool_dir() / "auth.json"));
  EXPECT_FALSE(std::filesystem::exists(env_.local_dir() / "profile.json"));
  // Signing out again with nothing stored also succeeds, so missing entries and files do not count
  // as errors.
  EXPECT_TRUE(clear_local_sign_in(*standalone).ok());
}

}  // namespace
}  // namespace corvane::cvcli::auth
