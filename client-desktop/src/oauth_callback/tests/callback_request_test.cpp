/*
 * Checks the request parser against a table of heads and the two replies byte for byte, with no
 * socket involved. Each table row pairs a raw head with the URL it must give, or with nothing when
 * it must be refused. The replies are compared with texts built here from a shared header block.
 */
#include "oauth_callback/callback_request.h"

#include <gtest/gtest.h>

namespace corvane::client::oauth {
namespace {

// The listener port is 19823 throughout. Most refused rows differ from an accepted one in a single
// detail, so a failure points at one rule of the parser.
TEST(CallbackRequestTest, OnlyAPlainGetOfTheCallbackOnThisListenerPasses) {
  struct Case {
    std::string head;
    std::optional<std::string> url;
  };
  // Each header passed in brings its own line break; the one added at the end makes the blank line
  // that closes the head. Rows with another method or version are written out in full.
  const auto get = [](std::string_view target, std::string_view headers) {
    return "GET " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers) + "\r\n";
  };
  const std::vector<Case> cases = {
      {get("/callback", "Host: localhost:19823\r\n"), "http://localhost:19823/callback"},
      {get("/callback?code=a%20b&state=s", "Host: localhost:19823\r\n"),
       "http://localhost:19823/callback?code=a%20b&state=s"},
      {get("/callback", "host: LOCALHOST:19823\r\n"), "http://localhost:19823/callback"},
      {get("/callback", "HOST: 127.0.0.1:19823\r\n"), "http://127.0.0.1:19823/callback"},
      {get("/callback", "Host: \t localhost:19823 \t\r\n"), "http://localhost:19823/callback"},
      {get("/callback#x", "Host: localhost:19823\r\n"), "http://localhost:19823/callback#x"},
      {"GET /callback HTTP/1.0\r\nHost: localhost:19823\r\n\r\n", "http://localhost:19823/callback"},
      {get("/callback", "Accept: */*\r\nno colon here\r\nHost: localhost:19823\r\n"),
       "http://localhost:19823/callback"},
      // Bytes after the blank line are not headers.
      {get("/callback", "Host: localhost:19823\r\n") + "Host: evil\r\n\r\n",
       "http://localhost:19823/callback"},
      // Wrong host, port or form.
      {get("/callback", "Host: localhost\r\n"), std::nullopt},
      {get("/callback", "Host: localhost:19824\r\n"), std::nullopt},
      {get("/callback", "Host: 127.0.0.2:19823\r\n"), std::nullopt},
      {get("/callback", "Host: [::1]:19823\r\n"), std::nullopt},
      {get("/callback", "Host: 127.0.0.1:019823\r\n"), std::nullopt},
      {get("/callback", ""), std::nullopt},
      {get("/callback", "Host: localhost:19823\r\nHost: localhost:19823\r\n"), std::nullopt},
      {get("/callback", "Host : localhost:19823\r\n"), std::nullopt},
      // Method, version, path and target.
      {"POST /callback HTTP/1.1\r\nHost: localhost:19823\r\n\r\n", std::nullopt},
      {"HEAD /callback HTTP/1.1\r\nHost: localhost:19823\r\n\r\n", std::nullopt},
      {"get /callback HTTP/1.1\r\nHost: localhost:19823\r\n\r\n", std::nullopt},
      {"GET /callback HTTP/2.0\r\nHost: localhost:19823\r\n\r\n", std::nullopt},
      {"GET /callback HTTP/1.1 extra\r\nHost: localhost:19823\r\n\r\n", std::nullopt},
      {get("/callback/", "Host: localhost:19823\r\n"), std::nullopt},
      {get("/Callback", "Host: localhost:19823\r\n"), std::nullopt},
      {get("/callback;x", "Host: localhost:19823\r\n"), std::nullopt},
      {get("/callback?n=\xc3\xa9", "Host: localhost:19823\r\n"), std::nullopt},
  };
  for (const Case& c : cases) {
    // The head is printed on failure, as the rows have no names.
    EXPECT_EQ(parse_oauth_callback_request(c.head, 19823), c.url) << c.head;
  }
}

TEST(CallbackRequestTest, TheTwoRepliesDifferOnlyInStatusLengthAndBody) {
  const std::string accepted = oauth_callback_response(true);
  const std::string refused = oauth_callback_response(false);
  // The page is spelled out again, so changing the text in the source fails here until both copies
  // agree.
  const std::string page =
      "<html><body>登录请求已安全返回客户端，请返回 Corvane Zuro 查看结果。</body></html>";
  const std::string headers =
      "Content-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n"
      "Cache-Control: no-store\r\nContent-Security-Policy: default-src 'none'\r\n"
      "Referrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n\r\n";
  const auto expected = [&](std::string_view status, std::string_view body) {
    std::string text = headers;
    // Fills the placeholder with the length in bytes: "Not Found" gives 9. The header block is
    // copied first, so the second call finds its placeholder intact.
    text.replace(text.find("{}"), 2, std::to_string(body.size()));
    return "HTTP/1.1 " + std::string(status) + "\r\n" + text + std::string(body);
  };
  EXPECT_EQ(accepted, expected("200 OK", page));
  EXPECT_EQ(refused, expected("404 Not Found", "Not Found"));
}

}  // namespace
}  // namespace corvane::client::oauth
