// `cvcli auth` run as the real program against the fake identity provider (with the scripted
// browser) and the fake link broker, on a simulated machine of its own per test.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "auth_core/browser_sign_in.h"
#include "auth_core/sign_in_store.h"
#include "cvcli_process.h"
#include "net/percent_encoding.h"
#include "platform/path_text.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_object_namespace.h"
#include "platform/testing/temp_folder.h"
#include "testkit/fake_broker.h"
#include "testkit/fake_idp.h"

namespace corvane::cvcli {
namespace {

using testing::Env;
using testing::ProcessRun;
using testing::read_text;

// Each test gets its own folder, object namespace and identity provider, so a sign-in stored by
// one test is not seen by the next. The program runs as a child process, while the test inspects
// the files and the credential it leaves behind.
class AuthCommandTest : public ::testing::Test {
 protected:
  AuthCommandTest() {
    const auto profile = folder_.path() / "Users" / "tester";
    // The test process reads the same credential store and folders as the program.
    base_env_ = {{"USERNAME", "tester"},
                 {"USERPROFILE", profile.string()},
                 {"APPDATA", (profile / "AppData" / "Roaming").string()},
                 {"LOCALAPPDATA", (profile / "AppData" / "Local").string()},
                 {"CORVANE_PIPE_NAMESPACE", namespace_.name()},
                 {"CVCLI_AUTH_ISSUER", idp_.issuer()},
                 {"CVCLI_AUTH_CLIENT_ID", idp_.client_id()},
                 {"CORVANE_BROWSER", testkit::kFakeBrowserBinary},
                 {"CORVANE_FAKE_BROWSER_RECORD", (folder_.path() / "browser.log").string()}};
    // Set in the test process only: `base_env_` does not list it, and a child run is given the
    // folder as an argument of its own.
    scoped_.set("CORVANE_MACHINE_ROOT", folder_.path().string());
    for (const auto& [name, value] : base_env_) scoped_.set(name, value);
  }

  ProcessRun cvcli(const std::vector<std::string>& args, const Env& extra = {}) const {
    Env env = base_env_;
    // The extra entries follow the base ones, so a name can occur twice, as `CORVANE_BROWSER` does
    // in the test of the missing browser. That test needs the later entry to win.
    env.insert(env.end(), extra.begin(), extra.end());
    return testing::run_program(CVCLI_BINARY, args, folder_.path(), env);
  }
  std::filesystem::path tool_dir() const { return folder_.path() / "Users/tester/AppData/Roaming/CVCLI"; }
  std::filesystem::path local_dir() const { return folder_.path() / "Users/tester/AppData/Local/CVCLI"; }
  std::filesystem::path browser_log() const { return folder_.path() / "browser.log"; }
  // Moves a run from the default standalone provider to the link broker listening at `endpoint`.
  Env link_env(const std::string& endpoint) const {
    return {{"CVCLI_AUTH_PROVIDER", "link"},
            {"CVCLI_LINK_BROKER_ENDPOINT", endpoint},
            {"CVCLI_LINK_BROKER_CAPABILITY", testkit::test_capability('s')}};
  }

  // The order of the members matters: they are destroyed in reverse, so the provider and the
  // scoped environment go before the namespace and the folder that the variables name.
  platform::testing::TempFolder folder_;
  platform::testing::ScopedObjectNamespace namespace_;
  platform::testing::ScopedEnv scoped_;
  testkit::FakeIdentityProvider idp_;
  Env base_env_;
};

TEST_F(AuthCommandTest, LoginStatusWhoamiLogout) {
  const ProcessRun login = cvcli({"auth", "login"});
  ASSERT_EQ(login.exit_code, 0) << login.err;
  EXPECT_EQ(login.out,
            "登录成功。\n\n用户：测试用户\n账号：user@example.test\n状态：已登录\n已验证服务：ocr、asr\n");

  // The authorization URL the browser was given, with its exact query.
  const std::string url = read_text(browser_log());
  std::smatch m;
  // The groups are the endpoint, the callback port (19826, 19827 or 19828), the PKCE challenge and
  // the state. The challenge has 43 characters because 32 bytes of SHA-256 make 43 in base64url
  // without padding. The order of the parameters is fixed too, with `resource` given twice, once
  // per service, and the final line feed belongs to the log.
  const std::regex shape(
      R"(^(http://127\.0\.0\.1:\d+/oidc/auth)\?client_id=cvcli-test-client&redirect_uri=http%3A%2F%2Flocalhost%3A(1982[678])%2Fcallback&response_type=code&scope=openid\+profile\+offline_access&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=S256&state=([A-Za-z0-9]{32})&resource=https%3A%2F%2Fapi\.corvane\.ai%2Fmy-ocr-app&resource=https%3A%2F%2Fasr\.corvane\.ai%2Fapi\n$)");
  ASSERT_TRUE(std::regex_match(url, m, shape)) << url;
  EXPECT_EQ(m[1].str(), idp_.issuer() + "/auth");
  const auto forms = idp_.token_requests();
  ASSERT_EQ(forms.size(), 3u);  // the code exchange, then one refresh per service
  // The exchange must repeat the redirect address of the authorization request, down to the port
  // that this run happened to get.
  EXPECT_EQ(testkit::pair_value(forms[0], "redirect_uri"), "http://localhost:" + m[2].str() + "/callback");
  // Hashing the verifier sent with the code must give the challenge seen in the URL, which proves
  // that both come from the same sign-in.
  EXPECT_EQ(auth::pkce_challenge(*testkit::pair_value(forms[0], "code_verifier")), m[3].str());
  EXPECT_EQ(testkit::pair_value(forms[1], "resource"), std::string(kBuiltinOcrAudience));
  EXPECT_EQ(testkit::pair_value(forms[2], "resource"), std::string(kBuiltinAsrAudience));
  // Compared after both refreshes, so the store must hold the token that the provider now counts
  // as current, even if a refresh replaced the first one.
  EXPECT_EQ(auth::read_credential(auth::kCredentialService).value(), idp_.current_refresh_token());

  // The status stays cautious even right after a login that refreshed for both services: the user
  // is logged in, but the token is reported as stored and unverified, with `token_valid` false.
  const ProcessRun status = cvcli({"auth", "status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out,
            "{\n"
            "  \"logged_in\": true,\n"
            "  \"provider\": \"standalone\",\n"
            "  \"suggestion\": \"使用 doctor --service ocr|asr --json 验证对应服务 Token\",\n"
            "  \"token_state\": \"stored_unverified\",\n"
            "  \"token_valid\": false,\n"
            "  \"user\": {\n"
            "    \"email\": \"user@example.test\",\n"
            "    \"name\": \"测试用户\",\n"
            "    \"user_id\": \"user-1\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(cvcli({"auth", "whoami"}).out, "用户：测试用户\n账号：user@example.test\n");

  // The login's grant check refreshed under the lock.
  EXPECT_TRUE(std::filesystem::exists(tool_dir() / "auth.json.lock"));
  // The second round has nothing left to remove and must still succeed with the same text.
  for (int run = 0; run < 2; ++run) {
    const ProcessRun logout = cvcli({"auth", "logout"});
    EXPECT_EQ(logout.exit_code, 0) << logout.err;
    EXPECT_EQ(logout.out, "已退出登录。\n");
  }
  EXPECT_FALSE(std::filesystem::exists(tool_dir() / "auth.json"));
  EXPECT_FALSE(std::filesystem::exists(local_dir() / "profile.json"));
  EXPECT_FALSE(std::filesystem::exists(tool_dir() / "auth.json.lock"));
  // The outer `value()` shows that the read itself succeeded; the empty optional inside means that
  // no credential is stored.
  EXPECT_EQ(auth::read_credential(auth::kCredentialService).value(), std::nullopt);
  // Being signed out is an answer here, not a failure: `status` exits with 0, while a service
  // command in the same state exits with 10.
  const ProcessRun after = cvcli({"auth", "status"});
  EXPECT_EQ(after.exit_code, 0);
  EXPECT_EQ(after.out, "登录状态：未登录\n\n请先执行：\ncvcli auth login\n");
  // The JSON form keeps its keys when nobody is signed in and gives null for the unknown ones, so
  // a reader finds the same shape either way.
  EXPECT_EQ(
      cvcli({"auth", "whoami", "--json"}).out,
      "{\n  \"email\": null,\n  \"logged_in\": false,\n  \"name\": null,\n  \"provider\": \"standalone\",\n"
      "  \"user_id\": null\n}\n");
}

TEST_F(AuthCommandTest, SignedOutServiceCommandsLeaveNoLockBehind) {
  const ProcessRun status = cvcli({"ocr", "status", "t1"});
  EXPECT_EQ(status.exit_code, 10) << status.err;
  EXPECT_NE(status.err.find("错误码：AUTH_NOT_LOGGED_IN\n"), std::string::npos) << status.err;
  // A login that refreshes leaves this file in place, so its absence shows that the refused
  // command left no trace of the lock.
  EXPECT_FALSE(std::filesystem::exists(tool_dir() / "auth.json.lock"));
}

TEST_F(AuthCommandTest, ABrowserThatCannotBeOpenedEndsTheLoginAtOnce) {
  // A browser program that is not there fails at once, however busy the machine (one that fails
  // after its start is told apart from one that runs on by a short look, which load can outlast).
  const std::string missing = platform::path_text(folder_.path() / "no-browser.exe");
  const auto started = std::chrono::steady_clock::now();
  const ProcessRun login = cvcli({"auth", "login"}, {{"CORVANE_BROWSER", missing}});
  // Far below the 180 s callback wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(login.exit_code, 1);
  // The failure goes to standard error alone. Its beginning and end are compared, and the text
  // between them, which gives the cause, is left open.
  EXPECT_EQ(login.out, "");
  EXPECT_TRUE(login.err.starts_with("错误：无法打开系统浏览器：")) << login.err;
  EXPECT_TRUE(login.err.ends_with("\n建议：请确认系统默认浏览器可用\n错误码：AUTH_LOGIN_FAILED\n"))
      << login.err;
  // The login ended before any sign-in was stored.
  EXPECT_FALSE(std::filesystem::exists(tool_dir() / "auth.json"));
}

// Any local program can connect to the callback port before the browser comes back. A silent
// connection, junk and another sign-in's callback are answered (or bounded) on their own; the
// login goes on and completes with the browser's callback.
TEST_F(AuthCommandTest, StrayConnectionsToTheCallbackPortNeitherEndNorHoldUpTheLogin) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  const auto started = std::chrono::steady_clock::now();
  // The login blocks until its callback arrives, so it runs on a second thread while this one
  // plays the other local programs. The `ignore` mode keeps the browser from answering by itself;
  // the test runs it again later. Should an assertion leave the test early, the future's
  // destructor still waits for the program to end.
  auto login = std::async(std::launch::async, [this] {
    return cvcli({"auth", "login"}, {{"CORVANE_FAKE_BROWSER_MODE", "ignore"}});
  });
  std::string url;
  // Polls for at most 1000 pauses of 10 ms, about 10 s, until the browser's record shows the URL
  // and so the port.
  for (int i = 0; i < 1000 && url.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    url = read_text(browser_log());
  }
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(url, m, std::regex(R"(redirect_uri=http%3A%2F%2Flocalhost%3A(\d+)%2Fcallback)")))
      << url;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  // Sends one request on a connection of its own and returns the status line of the reply, without
  // its line ending. The read goes on until the server closes the connection; the resulting
  // end-of-file lands in `ec` instead of being thrown.
  const auto exchange = [port](const std::string& request) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(socket, asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply.substr(0, reply.find("\r\n"));
  };
  asio::io_context io;
  // This socket never sends a byte and stays open until the test ends. A login that served one
  // connection to its end before taking the next would be stuck on it.
  tcp::socket silent(io);
  silent.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // A path other than the callback is turned away, and the login goes on listening.
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"), "HTTP/1.1 404 Not Found");
  // The right path with a foreign state gets the same answer: the code X must be neither redeemed
  // nor taken as the end of the login.
  EXPECT_EQ(exchange("GET /callback?code=X&state=not-the-state HTTP/1.1\r\nHost: localhost\r\n\r\n"),
            "HTTP/1.1 404 Not Found");

  // The browser comes back.
  const ProcessRun browser = testing::run_program(testkit::kFakeBrowserBinary,
                                                  {url.substr(0, url.find('\n'))}, folder_.path(), base_env_);
  // This run has no `ignore` mode in its environment, so it follows the recorded URL through to
  // the callback.
  EXPECT_EQ(browser.exit_code, 0) << browser.err;
  const ProcessRun done = login.get();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out.substr(0, done.out.find('\n')), "登录成功。");
  // The bound covers the polling, the stray requests and the sign-in itself, all with the silent
  // connection still open.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(std::filesystem::exists(tool_dir() / "auth.json"));
}

TEST_F(AuthCommandTest, RefusedRefreshFailsTheGrantCheckButKeepsTheSignIn) {
  // Only refreshes are refused. The code exchange still succeeds, so the login has a sign-in to
  // save before its check of the services fails.
  idp_.set_refuse_refresh(true);
  const ProcessRun login = cvcli({"auth", "login"});
  EXPECT_EQ(login.exit_code, 1);
  EXPECT_EQ(login.out, "");
  EXPECT_EQ(login.err,
            "错误：服务 ocr 授权验证失败：保存的 Logto refresh token 已失效（invalid_grant）\n"
            "建议：请执行 cvcli auth login --force-consent 重新授权\n错误码：AUTH_TOKEN_EXPIRED\n");
  // One code exchange and the refused refresh for ocr; a full login makes three requests.
  EXPECT_EQ(idp_.token_requests().size(), 2u);  // the asr grant is not tried
  // The failed login exited with 1, yet what it had stored remains and a later run finds it.
  const ProcessRun status = cvcli({"auth", "status"});
  EXPECT_EQ(status.out,
            "登录状态：已登录\n认证来源：standalone\n用户：测试用户\n账号：user@example.test\n"
            "Token 状态：已保存（未验证服务 Token）\n");
}

TEST_F(AuthCommandTest, LinkModeRefusesLoginAndLogoutBeforeAnythingHappens) {
  // Planted through the test process, which shares the credential store with the program, so that
  // a logout that went ahead would be noticed at the end.
  ASSERT_TRUE(auth::save_auth_file(std::string("kept"), std::nullopt, std::nullopt).ok());
  // The test starts no broker for this endpoint. The refusal must therefore come from the mode
  // alone, as an attempt to connect would end in another error.
  const Env link = link_env(R"(\\.\pipe\corvane-link-cvcli-none)");
  const ProcessRun login = cvcli({"auth", "login"}, link);
  EXPECT_EQ(login.exit_code, 1);
  EXPECT_EQ(login.err,
            "错误：当前登录态由 Corvane Zuro 管理\n建议：请在 Corvane Zuro "
            "中完成登录\n错误码：AUTH_LOGIN_FAILED\n");
  // Neither the browser's record nor the provider saw anything, so the refusal came before the
  // first step of the sign-in.
  EXPECT_FALSE(std::filesystem::exists(browser_log()));
  EXPECT_TRUE(idp_.authorization_requests().empty());

  const ProcessRun logout = cvcli({"auth", "logout"}, link);
  EXPECT_EQ(logout.exit_code, 1);
  EXPECT_EQ(logout.err,
            "错误：当前登录态由 Corvane Zuro 管理\n建议：请在 Corvane Zuro "
            "中退出登录\n错误码：AUTH_LOGIN_FAILED\n");
  // The standalone credential survives: in link mode a logout must not touch it.
  EXPECT_EQ(auth::read_credential(auth::kCredentialService).value(), "kept");
}

TEST_F(AuthCommandTest, LinkStatusAsksTheBroker) {
  testkit::FakeBroker broker(R"(\\.\pipe\corvane-link-cvcli-status)");
  // The profile has no name, which must show up as null in the JSON and not as an empty string or
  // a missing key.
  broker.respond([](const testkit::FakeBrokerRequest& r) {
    return testkit::FakeBrokerAnswer::status(r, true, false, auth::UserProfile{"u-9", std::nullopt, "z@x"});
  });
  const ProcessRun status = cvcli({"auth", "status", "--json"}, link_env(broker.endpoint()));
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(
      status.out,
      "{\n  \"logged_in\": true,\n  \"provider\": \"corvane-link\",\n"
      "  \"suggestion\": \"使用 doctor --service ocr|asr --json 验证对应服务 Token\",\n"
      "  \"token_state\": \"stored_unverified\",\n  \"token_valid\": false,\n"
      "  \"user\": {\n    \"email\": \"z@x\",\n    \"name\": null,\n    \"user_id\": \"u-9\"\n  }\n}\n");
  // One status call costs one request to the broker.
  ASSERT_EQ(broker.requests().size(), 1u);
  EXPECT_EQ(broker.requests()[0].operation(), "status");
  // The question is about the sign-in as a whole, so the request must not name a service.
  EXPECT_EQ(broker.requests()[0].json.count("service"), 0u);

  // The endpoint's name is still used after the stop, so the next run meets an address where
  // nobody listens. Unlike being signed out, this is a failure with status 1.
  broker.stop();
  const ProcessRun absent = cvcli({"auth", "whoami"}, link_env(broker.endpoint()));
  EXPECT_EQ(absent.exit_code, 1);
  // The system's own reason stands between the two compared parts and is left open.
  EXPECT_TRUE(absent.err.starts_with("错误：无法连接 Corvane Zuro Broker：")) << absent.err;
  EXPECT_TRUE(absent.err.ends_with("错误码：AUTH_BROKER_UNAVAILABLE\n")) << absent.err;
}

}  // namespace
}  // namespace corvane::cvcli
