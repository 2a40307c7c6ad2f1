/*
 * Tests the steps of a browser sign-in: binding a loopback port, building the authorization URL,
 * waiting for the callback, and reading the token endpoint's errors and replies. Callback tests
 * run wait_for_callback on a second thread while this one plays the browser over a plain TCP
 * socket; the listener is bound before that thread starts, so a connection cannot come too early.
 * No identity provider is contacted, as URLs, error bodies and tokens are built or checked as
 * text. Waits that should run out get short deadlines, and tests that check elapsed time leave
 * generous room above them.
 */
#include "auth_core/browser_sign_in.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/base64url.h"

namespace corvane::cvcli::auth {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A port that was free a moment ago (the kernel's choice), so parallel tests do not collide.
std::uint16_t free_port() {
  // Port 0 lets the kernel choose. The acceptor closes on return, which frees the port for the
  // listener that binds it next.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Sends `request` to the listener's port and returns everything the server answers.
std::string browser_request(std::uint16_t port, std::string request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  asio::write(socket, asio::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  // Reads until the server closes the connection. That end arrives as an error code, which is
  // taken here so that it is not thrown; the reply holds whatever came before it.
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  return reply;
}

// Both sides of one exchange: result is what the wait returned, page the raw bytes the browser
// received.
struct CallbackOutcome {
  CliResult<std::string> result;
  std::string page;
};

// One request against a wait for state `state`, which ends at the latest after `timeout`.
CallbackOutcome serve(std::string request, std::string_view state = "S",
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  auto listener = bind_callback_listener({free_port()});
  EXPECT_TRUE(listener.ok());
  // Read before the listener is moved into the lambda below, after which it can no longer be
  // asked.
  const std::uint16_t port = listener->port();
  // The lambda owns the listener and a copy of the state, so the thread does not depend on the
  // caller's string_view. It is mutable because the listener is moved on once more.
  auto served =
      std::async(std::launch::async, [l = std::move(*listener), s = std::string(state), timeout]() mutable {
        return wait_for_callback(
            std::move(l), s,
            CallbackWaitTimings{.timeout = timeout, .request_arrival = std::chrono::milliseconds(2000)});
      });
  std::string page = browser_request(port, std::move(request));
  // get() blocks until the wait has ended. For a request that does not decide, that is the full
  // timeout.
  return {served.get(), page};
}

TEST(BrowserSignIn, BindsTheFirstFreePortAndNamesItInTheRedirectUri) {
  asio::io_context io;
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  // These two acceptors hold their ports until the test ends, so the listener has to pass over
  // both and take the third.
  tcp::acceptor first(io, tcp::endpoint(loopback, 0));
  tcp::acceptor second(io, tcp::endpoint(loopback, 0));
  const std::uint16_t third = free_port();
  auto listener =
      bind_callback_listener({first.local_endpoint().port(), second.local_endpoint().port(), third});
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  EXPECT_EQ(listener->port(), third);
  // The URI says localhost although the test's sockets use 127.0.0.1.
  EXPECT_EQ(listener->redirect_uri(), "http://localhost:" + std::to_string(third) + "/callback");

  // An empty list gives the same error as a list of taken ports. The suggestion's text is fixed:
  // it names 19826 to 19828 even though other ports were passed here.
  for (const std::vector<std::uint16_t>& ports :
       {std::vector<std::uint16_t>{first.local_endpoint().port(), second.local_endpoint().port()},
        std::vector<std::uint16_t>{}}) {
    auto none = bind_callback_listener(ports);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), CliError(ErrorCode::AUTH_LOGIN_FAILED, "没有可用的本地回调端口",
                                     "请确认 19826、19827、19828 未被占用，或调整配置"));
  }
}

TEST(BrowserSignIn, AuthorizationUrlCarriesTheQueryInOrder) {
  Config config = Config::defaults();
  // The trailing slashes are dropped before "/auth" is added, so the result has ".../oidc/auth"
  // with a single slash.
  config.auth.issuer = "https://id.example.test/oidc///";
  config.auth.client_id = "client 1";
  // The expected text fixes the order of the parameters, form encoding with "+" for a space, and
  // one resource parameter for each of the two audiences. Asking for consent only appends to it.
  const std::string head =
      "https://id.example.test/oidc/auth?client_id=client+1"
      "&redirect_uri=http%3A%2F%2Flocalhost%3A19826%2Fcallback&response_type=code"
      "&scope=openid+profile+offline_access&code_challenge=CH&code_challenge_method=S256&state=ST"
      "&resource=https%3A%2F%2Fapi.corvane.ai%2Fmy-ocr-app&resource=https%3A%2F%2Fasr.corvane.ai%2Fapi";
  EXPECT_EQ(build_authorize_url(config, "http://localhost:19826/callback", "CH", "ST", false).value(), head);
  EXPECT_EQ(build_authorize_url(config, "http://localhost:19826/callback", "CH", "ST", true).value(),
            head + "&prompt=consent");
  config.auth.scopes.clear();
  // Without scopes the parameter stays in the URL with an empty value instead of being left out.
  EXPECT_NE(build_authorize_url(config, "r", "c", "s", false).value().find("&scope=&"), std::string::npos);
  config.auth.issuer = "not a url";
  EXPECT_EQ(build_authorize_url(config, "r", "c", "s", false).error().code(), ErrorCode::CONFIG_INVALID);
}

TEST(BrowserSignIn, PkceValuesAndScopeText) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const std::string verifier = random_alphanumeric(64);
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  EXPECT_NE(random_alphanumeric(32), random_alphanumeric(32));
  // A SHA-256 digest is 32 bytes, or 256 bits; at 6 bits per base64url character that takes 43
  // characters without padding, whatever the verifier's length.
  EXPECT_EQ(pkce_challenge(verifier).size(), 43u);
  // The identity scopes openid, profile, offline_access and email are left out, and the others
  // keep their order. The comparison is case-sensitive, so "OpenID" stays.
  EXPECT_EQ(api_scope_text({"openid", "profile", "offline_access"}), "");
  EXPECT_EQ(api_scope_text({"openid", "read:ocr", "OpenID", "email", "write:asr"}),
            "read:ocr OpenID write:asr");
}

// The request with this sign-in's state decides, on whatever path, and gets the page; every
// other request is answered 404 and the wait goes on to its end.
TEST(BrowserSignIn, TheCallbackWithTheStateDecidesByErrorAndCode) {
  struct Case {
    std::string request_line;
    // True when the request ends the wait; false when it gets the 404 and the wait runs to its
    // deadline.
    bool decides;
    std::optional<std::string> code;
    std::string message;  // of the failure, when no code
  };
  // For a repeated parameter the last value counts: code=A&code=B gives B, and state=X&state=S
  // matches S. An error wins over a code in the same request, and values are decoded, so a+b%21
  // becomes "a b!". A request with a wrong state still leaves its mark: the deadline then reports
  // a state mismatch instead of a timeout.
  const std::vector<Case> cases = {
      {"GET /callback?code=C&state=S HTTP/1.1", true, "C", ""},
      {"GET /elsewhere?state=S&code=C2 HTTP/1.1", true, "C2", ""},
      {"GET /callback?code=A&code=B&state=X&state=S HTTP/1.1", true, "B", ""},
      {"GET /callback?error=access_denied&error_description=no&code=C&state=S HTTP/1.1", true, std::nullopt,
       "Logto 授权失败：access_denied"},
      {"GET /callback?state=S HTTP/1.1", true, std::nullopt, "Logto 回调缺少授权码"},
      {"GET /callback?code=a+b%21&state=S HTTP/1.1", true, "a b!", ""},
      // Not this sign-in's: 404, and the wait ends at its deadline.
      {"GET /callback?code=C&state=T HTTP/1.1", false, std::nullopt, "Logto 回调 state 不匹配"},
      {"GET /callback?error=access_denied HTTP/1.1", false, std::nullopt, "等待 Logto 登录超时"},
      {"GET /callback HTTP/1.1", false, std::nullopt, "等待 Logto 登录超时"},
      {"GET bad^target HTTP/1.1", false, std::nullopt, "等待 Logto 登录超时"},
  };
  for (const auto& c : cases) {
    // Requests that do not decide use up the whole timeout, so they get 300 ms. For the others
    // 5000 ms is only an upper limit.
    const CallbackOutcome outcome = serve(c.request_line + "\r\nHost: localhost\r\n\r\n", "S",
                                          std::chrono::milliseconds(c.decides ? 5000 : 300));
    EXPECT_EQ(outcome.page, c.decides ? kCallbackCompletionPage : kCallbackNotFoundReply) << c.request_line;
    if (c.code) {
      ASSERT_TRUE(outcome.result.ok()) << c.request_line << ": " << outcome.result.error().message();
      EXPECT_EQ(*outcome.result, *c.code);
    } else {
      ASSERT_FALSE(outcome.result.ok()) << c.request_line;
      EXPECT_EQ(outcome.result.error().code(), ErrorCode::AUTH_LOGIN_FAILED);
      EXPECT_EQ(outcome.result.error().message(), c.message) << c.request_line;
      EXPECT_EQ(outcome.result.error().suggestion(), "请重新执行 cvcli auth login");
    }
  }
  // Pins the length of the complete reply, so an edit to the page has to update this number too.
  EXPECT_EQ(kCallbackCompletionPage.size(), 117u);
}

// Any local program can connect to the callback port. What is not the browser's return with this
// sign-in's state is answered and closed at once, and neither ends nor holds up the wait for the
// real callback; a silent connection is bounded on its own.
TEST(BrowserSignIn, StrayConnectionsNeitherEndNorHoldUpTheWait) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::string stray;  // empty: a connection that sends nothing
  };
  const Case cases[] = {
      {"junk", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"another sign-in's callback", "GET /callback?code=X&state=T HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"an error without this state",
       "GET /callback?error=access_denied HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"a silent connection", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = bind_callback_listener({free_port()});
    ASSERT_TRUE(listener.ok());
    const std::uint16_t port = listener->port();
    const auto started = std::chrono::steady_clock::now();
    // A silent connection may stay for 5000 ms, yet the whole case must finish in under 3000 ms.
    // That is possible only if the real callback is served while the silent one is still open.
    auto served = std::async(std::launch::async, [l = std::move(*listener)]() mutable {
      return wait_for_callback(
          std::move(l), "S",
          CallbackWaitTimings{.timeout = milliseconds(8000), .request_arrival = milliseconds(5000)});
    });
    asio::io_context io;
    // Declared outside the branch so that the connection stays open until the end of the
    // iteration, beyond the real callback.
    tcp::socket silent(io);
    if (c.stray.empty()) {
      silent.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    } else {
      const std::string answer = browser_request(port, c.stray);
      EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 404 Not Found") << answer;
    }
    const std::string page =
        browser_request(port, "GET /callback?code=C&state=S HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(page, kCallbackCompletionPage);
    // Longer than the wait's own 8000 ms, so even a wait that ran to its deadline would be ready
    // here and show its error below.
    ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto result = served.get();
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(*result, "C");
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(3000))
        << "the stray connection held the wait up";
  }
}

TEST(BrowserSignIn, RequestIsCutAt4096Bytes) {
  // Only the first 4096 bytes are read: a state running past them is cut and does not match,
  // while large headers after the request line do not keep the callback from counting.
  const std::string state(4100, 's');
  const CallbackOutcome cut = serve("GET /callback?code=C&state=" + state + " HTTP/1.1\r\n\r\n", state,
                                    std::chrono::milliseconds(300));
  ASSERT_FALSE(cut.result.ok());
  EXPECT_EQ(cut.result.error().message(), "Logto 回调 state 不匹配");
  const CallbackOutcome cookies =
      serve("GET /callback?code=C&state=S HTTP/1.1\r\nCookie: " + std::string(8000, 'c') + "\r\n\r\n");
  ASSERT_TRUE(cookies.result.ok()) << cookies.result.error().message();
  EXPECT_EQ(*cookies.result, "C");
}

TEST(BrowserSignIn, NoCallbackEndsAfterTheBound) {
  auto listener = bind_callback_listener({free_port()});
  ASSERT_TRUE(listener.ok());
  const auto start = std::chrono::steady_clock::now();
  // Runs on this thread, since no browser takes part; request_arrival keeps its default.
  auto result = wait_for_callback(std::move(*listener), "S",
                                  CallbackWaitTimings{.timeout = std::chrono::milliseconds(300)});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            CliError(ErrorCode::AUTH_LOGIN_FAILED, "等待 Logto 登录超时", "请重新执行 cvcli auth login"));
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
}

TEST(BrowserSignIn, TokenEndpointErrors) {
  struct Case {
    std::uint16_t status;
    std::string body;
    // The error code the caller wants for an ordinary failure. It also tells a refresh from a
    // login, which decides how invalid_grant is reported.
    ErrorCode caller;
    ErrorCode code;
    std::string message;
  };
  // Only a refresh turns invalid_grant into AUTH_TOKEN_EXPIRED; during a login the same body stays
  // AUTH_LOGIN_FAILED. The body's "code" is preferred as the name, with oauth_error standing in
  // for it in the general message, and the brackets hold error_description or else "error". A body
  // that is not JSON adds nothing to the status.
  const std::vector<Case> cases = {
      {400, R"({"error":"invalid_grant"})", ErrorCode::AUTH_TOKEN_REFRESH_FAILED,
       ErrorCode::AUTH_TOKEN_EXPIRED, "保存的 Logto refresh token 已失效（invalid_grant）"},
      {400, R"({"error":"invalid_grant","code":"oidc.invalid_grant"})", ErrorCode::AUTH_TOKEN_REFRESH_FAILED,
       ErrorCode::AUTH_TOKEN_EXPIRED, "保存的 Logto refresh token 已失效（oidc.invalid_grant）"},
      {400, R"({"error":"invalid_grant"})", ErrorCode::AUTH_LOGIN_FAILED, ErrorCode::AUTH_LOGIN_FAILED,
       "Logto token endpoint 返回 400：oauth_error（invalid_grant）"},
      {401, R"({"error":"invalid_client","error_description":"bad client","code":"c1"})",
       ErrorCode::AUTH_TOKEN_REFRESH_FAILED, ErrorCode::AUTH_TOKEN_REFRESH_FAILED,
       "Logto token endpoint 返回 401：c1（bad client）"},
      {502, "<html>bad gateway</html>", ErrorCode::AUTH_TOKEN_REFRESH_FAILED,
       ErrorCode::AUTH_TOKEN_REFRESH_FAILED, "Logto token endpoint 返回 502"},
  };
  for (const auto& c : cases) {
    const CliError error = token_endpoint_error(c.status, c.body, c.caller);
    EXPECT_EQ(error.code(), c.code) << c.body;
    EXPECT_EQ(error.message(), c.message);
  }
}

TEST(BrowserSignIn, ProfileFromTheTokenReply) {
  // Builds a token of three parts in which only the middle one, the claims, has meaning.
  const auto jwt = [](std::string_view claims) { return "h." + base64url_encode(claims) + ".s"; };
  TokenResponse reply{jwt(R"({"sub":"a"})"), std::nullopt,
                      jwt(R"({"sub":"s","username":"un","email":"e@x"})"), 1};
  // The ID token is preferred over the access token, so the user is "s" and not "a", and username
  // serves as the name when there is no name claim.
  EXPECT_EQ(profile_from_token_response(reply), (UserProfile{"s", "un", "e@x"}));
  reply.id_token.reset();
  EXPECT_EQ(profile_from_token_response(reply), (UserProfile{"a", std::nullopt, std::nullopt}));
  reply.access_token = jwt(R"({"name":"n"})");
  // Claims without a sub still give a profile, with "unknown" as the user id.
  EXPECT_EQ(profile_from_token_response(reply), (UserProfile{"unknown", "n", std::nullopt}));
  // None of these gives a profile: text that is not in three parts, claims with base64 padding, a
  // sub that is a number, and characters outside the base64url alphabet.
  for (const std::string& token : {std::string("opaque"), "h." + base64url_encode(R"({"sub":"s"})") + "=.s",
                                   jwt(R"({"sub":5})"), std::string("h.!!!.s")}) {
    EXPECT_FALSE(profile_from_token_response(TokenResponse{token, std::nullopt, std::nullopt, std::nullopt}))
        << token;
  }
  // An empty refresh token counts as missing, while one with spaces around other text is accepted.
  EXPECT_FALSE(
      require_new_refresh_token(TokenResponse{"a", std::string(""), std::nullopt, std::nullopt}).ok());
  EXPECT_TRUE(
      require_new_refresh_token(TokenResponse{"a", std::string(" r "), std::nullopt, std::nullopt}).ok());
}

}  // namespace
}  // namespace corvane::cvcli::auth
