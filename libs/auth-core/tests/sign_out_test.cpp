// Sign-out against the fake provider with its discovery document and revocation endpoint
// scripted: the form sent, and every way the revocation can fail while the local sign-out still
// ends within its bound.
#include "auth_core/sign_out.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "auth_core/browser_sign_in.h"
#include "auth_core/sign_in_store.h"
#include "platform/credential_store.h"
#include "sign_in_test_env.h"
#include "testkit/fake_idp.h"

namespace corvane::cvcli::auth {
namespace {

using std::chrono::milliseconds;
using testkit::FakeIdentityProvider;
using testkit::FakeReply;

// Runs sign_out() against a fake provider on the local machine and checks both halves of its work:
// what the provider receives, and what is left on disk and in the credential store. The fixture
// saves a token first; each test scripts the routes, builds a client from the current environment
// and signs out. A failed revocation is reported inside a successful outcome, while link mode
// makes the whole call an error. Scripts and environment changes must come before client() and
// sign_out().
constexpr std::string_view kDiscoveryPath = "/oidc/.well-known/openid-configuration";
constexpr std::string_view kRevocationPath = "/oidc/token/revocation";
// A distinctive value, so that searching a problem text for it shows whether the token leaked
// there.
const std::string kToken = "rt-planted-5Tq8Lw2Zp9Xc4Vb7Nm1K";
// The bound the tests give the revocation, and what a loaded machine may add to it.
constexpr milliseconds kBudget{400};
// Added to kBudget this gives 5.4 s, a limit that a reply hanging forever would overrun if the
// bound were not applied.
constexpr milliseconds kGrace{5'000};

// A port that was free a moment ago (the kernel's choice): nothing listens there.
std::uint16_t closed_port() {
  // The listener lives only inside this call, so the port is given up before the caller uses it.
  // If binding fails the result is 0.
  auto listener = bind_callback_listener({0});
  return listener.ok() ? listener->port() : 0;
}

class SignOutTest : public ::testing::Test {
 protected:
  // The issuer and client id have to be in the environment before a test calls client(), which
  // reads them from there.
  void SetUp() override {
    env_.set("CVCLI_AUTH_ISSUER", idp_.issuer());
    env_.set("CVCLI_AUTH_CLIENT_ID", idp_.client_id());
    ASSERT_TRUE(save_auth_file(kToken, UserProfile{"user-1", std::nullopt, std::nullopt}, std::nullopt).ok());
  }

  // Loads the configuration anew on each call, so variables a test changes after SetUp() still
  // count.
  AuthClient client() { return AuthClient::create(Config::load().value()).value(); }

  // Scripts a document whose issuer matches the configured one. The endpoint is pasted into the
  // JSON unescaped, so it must not contain quotes or backslashes.
  void discovery(const std::string& revocation_endpoint) {
    idp_.server().on(
        "GET", std::string(kDiscoveryPath),
        FakeReply::json(200, R"({"issuer":")" + idp_.issuer() + R"(","token_endpoint":")" + idp_.issuer() +
                                 R"(/token","revocation_endpoint":")" + revocation_endpoint + R"("})"));
  }

  // Counts on issuer() ending in "/oidc", so that the advertised endpoint and kRevocationPath name
  // the same route. Discovery requests are not included.
  std::vector<net::ServerRequest> revocations() { return idp_.server().requests("POST", kRevocationPath); }

  // Reading an absent entry must succeed with an empty optional; a failing read does not pass as
  // signed out.
  void expect_signed_out() {
    EXPECT_FALSE(std::filesystem::exists(env_.tool_dir() / "auth.json"));
    EXPECT_EQ(read_credential(kCredentialService).value(), std::nullopt);
    EXPECT_EQ(read_credential(kLegacyCredentialService).value(), std::nullopt);
  }

  testing::SignInTestEnv env_;
  FakeIdentityProvider idp_;
};

TEST_F(SignOutTest, RevokesEveryStoredRefreshTokenThenClearsTheSignIn) {
  // An older entry the next save would have migrated is a sign-in of its own.
  ASSERT_TRUE(platform::write_generic_credential(
                  {credential_target(kLegacyCredentialService), std::string(kCredentialUser), "rt-older"})
                  .ok());
  discovery(idp_.issuer() + "/token/revocation");
  idp_.server().on("POST", std::string(kRevocationPath), FakeReply::text(200, ""));
  auto outcome = sign_out(client(), {kBudget});
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(outcome->revocation, Revocation::revoked) << outcome->problem;
  const auto sent = revocations();
  ASSERT_EQ(sent.size(), 2u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].header("content-type"), "application/x-www-form-urlencoded");
    // The current token goes first and the legacy entry second, each in a form of its own.
    EXPECT_EQ(net::parse_form_urlencoded(sent[i].body).value(),
              (net::QueryPairs{{"token", i == 0 ? kToken : "rt-older"},
                               {"token_type_hint", "refresh_token"},
                               {"client_id", idp_.client_id()}}));
  }
  expect_signed_out();

  // Signed out, a second sign-out asks nobody.
  const std::size_t asked = idp_.server().request_count();
  // Discovery still advertises the endpoint, but with no token stored there is nothing to revoke.
  // The total request count also shows that the document was not fetched.
  outcome = sign_out(client(), {kBudget});
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->revocation, Revocation::not_offered);
  EXPECT_EQ(idp_.server().request_count(), asked);
}

// Runs each way of failing through the same checks: sign_out() succeeds, reports the expected
// revocation result, stays within the time limit, keeps the token out of its problem text and
// removes the local sign-in.
TEST_F(SignOutTest, AFailedRevocationNeverHoldsUpTheLocalSignOut) {
  const std::string endpoint = idp_.issuer() + "/token/revocation";
  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(closed_port()) + "/oidc/token/revocation";
  struct Case {
    const char* name;
    std::function<void()> script;
    Revocation revocation;
    // Only the beginning is compared, because the rest may carry varying detail. An empty string
    // matches any problem text.
    std::string problem_start;
    // Independent of the result: a hanging or dropped reply counts as failed although the token
    // did arrive.
    bool reaches_the_endpoint = true;  // the fake's revocation endpoint receives the token
  };
  const std::vector<Case> cases = {
      {"slow revocation",
       [&] {
         discovery(endpoint);
         idp_.server().on("POST", std::string(kRevocationPath), FakeReply::hang_forever());
       },
       Revocation::failed, "吊销请求失败："},
      {"slow discovery",
       [&] { idp_.server().on("GET", std::string(kDiscoveryPath), FakeReply::hang_forever()); },
       Revocation::failed, "无法读取身份提供方的发现文档：", false},
      {"unreachable endpoint", [&] { discovery(unreachable); }, Revocation::failed, "吊销请求失败：", false},
      {"error answer",
       [&] {
         discovery(endpoint);
         idp_.server().on("POST", std::string(kRevocationPath),
                          FakeReply::json(503, R"({"error":"temporarily_unavailable"})"));
       },
       Revocation::failed, "吊销请求返回 503（temporarily_unavailable）"},
      {"refusal that echoes the token",
       [&] {
         // The description repeats the token, so the problem may quote the error code but not the
         // provider's whole answer.
         discovery(endpoint);
         idp_.server().on("POST", std::string(kRevocationPath),
                          FakeReply::json(400, R"({"error":"invalid_request","error_description":"bad )" +
                                                   kToken + R"("})"));
       },
       Revocation::failed, "吊销请求返回 400（invalid_request）"},
      {"dropped connection",
       [&] {
         discovery(endpoint);
         idp_.server().on("POST", std::string(kRevocationPath), FakeReply::drop_connection());
       },
       Revocation::failed, "吊销请求失败："},
      {"another provider's document",
       [&] {
         // The endpoint listed here is the working one, so the foreign issuer alone must keep the
         // token from being sent.
         idp_.server().on(
             "GET", std::string(kDiscoveryPath),
             FakeReply::json(200, R"({"issuer":"https://elsewhere.example/oidc","revocation_endpoint":")" +
                                      endpoint + R"("})"));
       },
       Revocation::failed, "发现文档的 issuer 与配置的 issuer 不一致", false},
      {"malformed document",
       [&] { idp_.server().on("GET", std::string(kDiscoveryPath), FakeReply::json(200, R"({"issuer":)")); },
       Revocation::failed, "身份提供方的发现文档不合法：", false},
      {"endpoint that is no URL", [&] { discovery("file:///etc/passwd"); }, Revocation::failed,
       "发现文档的 revocation_endpoint 不合法", false},
      {"no discovery document", [] {}, Revocation::not_offered, "", false},
      {"no revocation endpoint",
       [&] {
         // A valid document that lists no endpoint means not_offered rather than failed.
         idp_.server().on("GET", std::string(kDiscoveryPath),
                          FakeReply::json(200, R"({"issuer":")" + idp_.issuer() + R"("})"));
       },
       Revocation::not_offered, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, routes from earlier cases would remain, and the case with no discovery
    // document would still find one.
    idp_.server().clear_routes();
    // The previous case's sign-out removed the token. Unless it is saved again, there would be
    // nothing to revoke and the result would be not_offered.
    ASSERT_TRUE(save_auth_file(kToken, std::nullopt, std::nullopt).ok());
    c.script();
    // Taken as a baseline, so that only this case's requests are counted below.
    const std::size_t sent_before = revocations().size();
    const auto started = std::chrono::steady_clock::now();
    auto outcome = sign_out(client(), {kBudget});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(outcome->revocation, c.revocation);
    EXPECT_TRUE(outcome->problem.starts_with(c.problem_start)) << outcome->problem;
    EXPECT_EQ(outcome->problem.find(kToken), std::string::npos) << outcome->problem;
    EXPECT_LT(took, kBudget + kGrace);
    // The token goes only where a sound document of the configured provider says.
    EXPECT_EQ(revocations().size() - sent_before, c.reaches_the_endpoint ? 1u : 0u);
    expect_signed_out();
  }
}

// Discovery is scripted to work, so the absence of requests comes from the refusal itself and not
// from a missing endpoint.
TEST_F(SignOutTest, LinkModeIsRefusedBeforeAnythingIsSentOrRemoved) {
  discovery(idp_.issuer() + "/token/revocation");
  // Set after SetUp() has stored the token, which leaves a sign-in that a wrongly accepted call
  // could remove.
  env_.set("CVCLI_AUTH_PROVIDER", "link");
  env_.set("CVCLI_LINK_BROKER_ENDPOINT", R"(\\.\pipe\x)");
  env_.set("CVCLI_LINK_BROKER_CAPABILITY", std::string(43, 'c'));
  auto outcome = sign_out(client(), {kBudget});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code(), ErrorCode::AUTH_LOGIN_FAILED);
  // Counts requests of every kind, so even a discovery lookup before the refusal would fail the
  // test.
  EXPECT_EQ(idp_.server().request_count(), 0u);
  EXPECT_EQ(read_credential(kCredentialService).value(), kToken);
}

}  // namespace
}  // namespace corvane::cvcli::auth
