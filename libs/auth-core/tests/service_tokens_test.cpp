/*
 * Runs the token refresh and the browser sign-in against a fake identity provider and checks both
 * ends: the forms the provider received, and what is left in the credential store and the profile.
 * SetUp points the environment at the provider, signed_in() gives the provider and the store the
 * same refresh token, and service_access_token() or login() then does the exchange. A refresh
 * rotates the stored token, so the order of exchanges matters: a later one has to present what the
 * earlier one stored.
 */
#include "auth_core/service_tokens.h"

#include <gtest/gtest.h>

#include "auth_core/login.h"
#include "auth_core/sign_in_store.h"
#include "platform/process.h"
#include "sign_in_test_env.h"
#include "testkit/fake_idp.h"

namespace corvane::cvcli::auth {
namespace {

using testkit::FakeIdentityProvider;
using testkit::FakeReply;
using testkit::pair_value;

// A port that was free a moment ago (the kernel's choice), so parallel tests do not collide.
std::uint16_t free_port() {
  // Port 0 leaves the choice to the kernel. The listener is a local, so it is gone on return and
  // login() can bind the number itself; a failed bind gives 0.
  auto listener = bind_callback_listener({0});
  return listener.ok() ? listener->port() : 0;
}

class ServiceTokensTest : public ::testing::Test {
 protected:
  // These must be set before a test calls Config::load(), which is how the client learns the
  // provider's address and client id.
  void SetUp() override {
    env_.set("CVCLI_AUTH_ISSUER", idp_.issuer());
    env_.set("CVCLI_AUTH_CLIENT_ID", idp_.client_id());
  }

  // The default argument is evaluated anew at each call that omits it, so the config is loaded
  // after SetUp and after environment changes made earlier in the test.
  AuthClient client(Config config = Config::load().value()) {
    return AuthClient::create(std::move(config)).value();
  }

  // A stored sign-in whose refresh token the provider accepts.
  void signed_in(const std::string& token = "rt-initial") {
    idp_.set_current_refresh_token(token);
    // A failed ASSERT returns from this helper alone: the test is marked as failed, but its body
    // runs on. The profile has a user id and no name, so a name seen later must have come from the
    // provider.
    ASSERT_TRUE(save_auth_file(token, UserProfile{"user-1", std::nullopt, std::nullopt}, std::nullopt).ok());
  }

  // Declared before idp_, so it is built first and destroyed last, and the provider lives entirely
  // within the test environment.
  testing::SignInTestEnv env_;
  FakeIdentityProvider idp_;
};

TEST_F(ServiceTokensTest, RefreshSendsTheFormAndStoresTheRotatedToken) {
  signed_in();
  auto token = service_access_token(client(), ServiceKind::asr);
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_FALSE(token->access_token.empty());
  ASSERT_TRUE(token->expires_at);
  // The clock is read again after the exchange, so the lifetime of 3600 seconds is compared with a
  // margin of 5.
  EXPECT_NEAR(static_cast<double>(token->expires_at->unix_seconds - UtcInstant::now().unix_seconds), 3600, 5);

  const auto forms = idp_.token_requests();
  ASSERT_EQ(forms.size(), 1u);
  // The whole form is compared, so an extra field fails too. With the default scopes there is no
  // `scope` field at all.
  EXPECT_EQ(forms[0], (net::QueryPairs{{"grant_type", "refresh_token"},
                                       {"client_id", idp_.client_id()},
                                       {"refresh_token", "rt-initial"},
                                       {"resource", std::string(kBuiltinAsrAudience)}}));
  EXPECT_EQ(read_credential(kCredentialService).value(), idp_.current_refresh_token());
  // Without this check the comparison above would also pass if the provider had not rotated the
  // token.
  EXPECT_NE(idp_.current_refresh_token(), "rt-initial");
  EXPECT_EQ(read_profile()->name, "测试用户");

  // An API scope among the configured ones is sent as `scope`, the standard ones are not.
  Config config = Config::load().value();
  config.auth.scopes = {"openid", "read:ocr", "offline_access"};
  ASSERT_TRUE(service_access_token(client(config), ServiceKind::ocr).ok());
  EXPECT_EQ(pair_value(idp_.token_requests().back(), "scope"), "read:ocr");
  EXPECT_EQ(pair_value(idp_.token_requests().back(), "resource"), std::string(kBuiltinOcrAudience));
}

// One stored sign-in serves all the cases, so a failed refresh must leave the token in place. If
// invalid_grant removed it, the 502 case would end in AUTH_NOT_LOGGED_IN instead of its own code.
TEST_F(ServiceTokensTest, EndpointFailuresMapToTheToolsCodes) {
  signed_in();
  struct Case {
    FakeReply reply;
    ErrorCode code;
    std::string message_start;
  };
  // A refused grant is told apart from the rest because signing in again is the cure; a bad
  // status, an unreadable body and a dropped connection share one code and differ in the message.
  const std::vector<Case> cases = {
      {FakeReply::json(400, R"({"error":"invalid_grant","error_description":"expired"})"),
       ErrorCode::AUTH_TOKEN_EXPIRED, "保存的 Logto refresh token 已失效（invalid_grant）"},
      {FakeReply::text(502, "<html>bad gateway</html>"), ErrorCode::AUTH_TOKEN_REFRESH_FAILED,
       "Logto token endpoint 返回 502"},
      {FakeReply::text(200, "not json"), ErrorCode::AUTH_TOKEN_REFRESH_FAILED, "解析 Logto token 响应失败："},
      {FakeReply::drop_connection(), ErrorCode::AUTH_TOKEN_REFRESH_FAILED, "刷新 Token 请求失败："},
  };
  for (const auto& c : cases) {
    idp_.script_token_replies({c.reply});
    auto token = service_access_token(client(), ServiceKind::ocr);
    ASSERT_FALSE(token.ok()) << c.message_start;
    EXPECT_EQ(token.error().code(), c.code);
    // Just the start is compared, since the rest may carry details of the particular failure.
    EXPECT_TRUE(token.error().message().starts_with(c.message_start)) << token.error().message();
  }
  // A success without a new refresh token leaves the stored one in place.
  idp_.script_token_replies({FakeReply::json(200, R"({"access_token":"at-only"})")});
  EXPECT_EQ(service_access_token(client(), ServiceKind::ocr)->access_token, "at-only");
  EXPECT_EQ(read_credential(kCredentialService).value(), "rt-initial");
}

TEST_F(ServiceTokensTest, NotSignedInFailsBeforeAnyRequest) {
  auto token = service_access_token(client(), ServiceKind::ocr);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().code(), ErrorCode::AUTH_NOT_LOGGED_IN);
  EXPECT_TRUE(idp_.token_requests().empty());
}

TEST_F(ServiceTokensTest, TwoProcessesRefreshingAtOnceBothGetTokens) {
  signed_in();
  // The delay keeps the first exchange open while the other process starts, so the two would
  // overlap if nothing made them take turns.
  idp_.set_token_delay(std::chrono::milliseconds(300));
  auto spawn = [] {
    platform::ProcessOptions options;
    options.program = REFRESH_PROBE_BINARY;
    options.stdout_mode = platform::StdioMode::pipe;
    options.stderr_mode = platform::StdioMode::pipe;
    return platform::spawn_process(options);
  };
  // Both are started before either is waited for; waiting in between would run them one after the
  // other and prove nothing.
  auto first = spawn();
  auto second = spawn();
  ASSERT_TRUE(first.ok() && second.ok());
  for (auto* child : {&*first, &*second}) {
    // The time limit turns two processes blocking each other into a failed test instead of a
    // hanging one.
    auto status = child->wait_for(std::chrono::milliseconds(20'000));
    ASSERT_TRUE(status.ok() && status->has_value());
    std::string err(4096, '\0');
    auto n = child->stderr_pipe().read(err);
    // Cut to the bytes read, or to nothing if the read failed, so the failure message has no
    // padding of zero bytes.
    err.resize(n.ok() ? *n : 0);
    EXPECT_TRUE((*status)->success()) << err;
  }
  const auto forms = idp_.token_requests();
  ASSERT_EQ(forms.size(), 2u);
  // The second exchange presented the token that the first one stored.
  EXPECT_EQ(pair_value(forms[0], "refresh_token"), "rt-initial");
  // Had both processes read the store before either exchange, both forms would carry rt-initial. A
  // different token here shows that the second read the store after the first had written it.
  EXPECT_NE(pair_value(forms[1], "refresh_token"), "rt-initial");
  EXPECT_EQ(read_credential(kCredentialService).value(), idp_.current_refresh_token());
}

TEST_F(ServiceTokensTest, BrowserSignInEndToEnd) {
  env_.set("CORVANE_BROWSER", testkit::kFakeBrowserBinary);
  Config config = Config::load().value();
  config.auth.redirect_ports = {free_port()};
  auto profile = login(client(config), true);
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  EXPECT_EQ(*profile, (UserProfile{"user-1", "测试用户", "user@example.test"}));

  const auto authorizations = idp_.authorization_requests();
  ASSERT_EQ(authorizations.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [name, value] : authorizations[0]) names.push_back(name);
  // `resource` is asked for twice here, while the code exchange further down names one audience,
  // the OCR one.
  EXPECT_EQ(names,
            (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                                      "code_challenge_method", "state", "resource", "resource", "prompt"}));
  const std::string redirect =
      "http://localhost:" + std::to_string(config.auth.redirect_ports[0]) + "/callback";
  // The same port must appear here and in the config, because the browser is sent back to the
  // listener on it.
  EXPECT_EQ(pair_value(authorizations[0], "redirect_uri"), redirect);
  EXPECT_EQ(pair_value(authorizations[0], "scope"), "openid profile offline_access");
  const auto forms = idp_.token_requests();
  ASSERT_EQ(forms.size(), 1u);
  std::vector<std::string> fields;
  for (const auto& [name, value] : forms[0]) fields.push_back(name);
  EXPECT_EQ(fields, (std::vector<std::string>{"grant_type", "client_id", "code", "redirect_uri",
                                              "code_verifier", "resource"}));
  // 64 characters lie within the 43 to 128 that PKCE allows for a verifier.
  EXPECT_EQ(pair_value(forms[0], "code_verifier")->size(), 64u);
  EXPECT_EQ(pair_value(forms[0], "resource"), std::string(kBuiltinOcrAudience));
  EXPECT_EQ(read_credential(kCredentialService).value(), idp_.current_refresh_token());
  EXPECT_EQ(read_profile().value(), *profile);
}

TEST_F(ServiceTokensTest, LoginWithoutRefreshTokenStoresNothing) {
  env_.set("CORVANE_BROWSER", testkit::kFakeBrowserBinary);
  idp_.set_issue_refresh_token(false);
  Config config = Config::load().value();
  config.auth.redirect_ports = {free_port()};
  auto profile = login(client(config), false);
  ASSERT_FALSE(profile.ok());
  EXPECT_EQ(profile.error().message(), "Logto 登录完成但没有签发新的 refresh token");
  // The sign-in itself went through, so this shows that the missing token is noticed before either
  // file is written.
  EXPECT_FALSE(std::filesystem::exists(env_.tool_dir() / "auth.json"));
  EXPECT_FALSE(std::filesystem::exists(env_.local_dir() / "profile.json"));
}

}  // namespace
}  // namespace corvane::cvcli::auth
