#include "net/url.h"

#include <gtest/gtest.h>

namespace corvane::net {
namespace {

struct ParsedCase {
  const char* text;
  const char* scheme;
  const char* userinfo;
  const char* host;
  std::optional<std::uint16_t> port;
  const char* path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

TEST(UrlTest, ParsesEveryPart) {
  const ParsedCase cases[] = {
      {"http://127.0.0.1:19826/callback?code=a%20b&state=x", "http", "", "127.0.0.1", 19826, "/callback",
       "code=a%20b&state=x", std::nullopt},
      {"HTTPS://User:p%40ss@Example.COM/a/b/#frag", "https", "User:p%40ss", "example.com", std::nullopt,
       "/a/b/", std::nullopt, "frag"},
      {"https://gw.example.com", "https", "", "gw.example.com", std::nullopt, "", std::nullopt, std::nullopt},
      {"http://[::1]:8080/x", "http", "", "::1", 8080, "/x", std::nullopt, std::nullopt},
      {"http://h/?", "http", "", "h", std::nullopt, "/", "", std::nullopt},
      {"http://h:0/p;a=b,c/@:!$'()*+", "http", "", "h", 0, "/p;a=b,c/@:!$'()*+", std::nullopt, std::nullopt},
      {"http://h/a?b=/c?d#e/f?g", "http", "", "h", std::nullopt, "/a", "b=/c?d", "e/f?g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->userinfo, c.userinfo);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
  }
}

TEST(UrlTest, RefusesMalformedInput) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty"},
      {"127.0.0.1:80/x", "missing scheme"},
      {"://h/", "missing scheme"},
      {"1http://h/", "missing scheme"},
      {"ht_tp://h/", "invalid scheme"},
      {"mailto:someone@example.com", "missing \"//\""},
      {"http://h/a b", "space"},
      {"http://h/a\tb", "space, control"},
      {"http://h/caf\xc3\xa9", "non-ASCII"},
      {"http://h/a%2", "malformed percent-escape"},
      {"http://h/a%zz", "malformed percent-escape"},
      {"http://h/?q=%", "malformed percent-escape"},
      {"http://h/{task_id}", "'{'"},
      {"http://h/a\\b", "'\\'"},
      {"http://h:/", "invalid port"},
      {"http://h:65536/", "invalid port"},
      {"http://h:80a/", "invalid port"},
      {"http://h:-1/", "invalid port"},
      {"http://[::1/", "unterminated IPv6"},
      {"http://[::1]x/", "after the IPv6"},
      {"http://[zz::1]/", "invalid IPv6"},
      {"http://a b/", "space"},
      {"http://h<>/", "'<'"},
      {"http://u ser@h/", "space"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    auto url = parse_url(text);
    ASSERT_FALSE(url.ok());
    EXPECT_NE(url.error().message().find(why), std::string::npos) << url.error().message();
    EXPECT_EQ(url.error().message().rfind("invalid URL: ", 0), 0u);
  }
}

TEST(UrlTest, HttpUrlsNeedHttpSchemeAndHost) {
  EXPECT_TRUE(parse_http_url("http://localhost:19826/callback").ok());
  EXPECT_EQ(parse_http_url("ftp://h/").error().message(),
            "invalid URL: unsupported scheme \"ftp\" (expected http or https)");
  EXPECT_EQ(parse_http_url("http:///path").error().message(), "invalid URL: empty host");
}

TEST(UrlTest, RendersAndRedacts) {
  auto url = parse_url("https://user:secret@Gw.Example.com:8443/v1/jobs/a%2Fb?token=t#f");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->to_string(), "https://user:secret@gw.example.com:8443/v1/jobs/a%2Fb?token=t#f");
  EXPECT_EQ(url->redacted(), "https://gw.example.com:8443/v1/jobs/a%2Fb");
  EXPECT_EQ(url->authority(), "gw.example.com:8443");
  EXPECT_EQ(url->request_target(), "/v1/jobs/a%2Fb?token=t");
  EXPECT_EQ(url->port_or_default(), 8443);

  auto bare = parse_url("http://[::1]");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->to_string(), "http://[::1]");
  EXPECT_EQ(bare->request_target(), "/");
  EXPECT_EQ(bare->port_or_default(), 80);
  EXPECT_EQ(parse_url("https://h")->port_or_default(), 443);
}

TEST(UrlTest, AppendsFormEncodedQueryPairs) {
  auto url = parse_url("https://idp.example.com/oidc/auth");
  ASSERT_TRUE(url.ok());
  url->append_query_pairs({{"redirect_uri", "http://localhost:19826/callback"}, {"scope", "openid profile"}});
  EXPECT_EQ(url->to_string(),
            "https://idp.example.com/oidc/"
            "auth?redirect_uri=http%3A%2F%2Flocalhost%3A19826%2Fcallback&scope=openid+profile");
  url->append_query_pairs({{"state", "s"}});
  EXPECT_EQ(*url->query,
            "redirect_uri=http%3A%2F%2Flocalhost%3A19826%2Fcallback&scope=openid+profile&state=s");
  // The result parses again to the same URL.
  EXPECT_EQ(*parse_url(url->to_string()), *url);
}

}  // namespace
}  // namespace corvane::net
