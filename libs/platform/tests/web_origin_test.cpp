// Which page addresses count as the interface's own origin: only those reach the host's page
// messages, and only their paths are answered from the interface's files.
#include <gtest/gtest.h>

#include "platform/window_host.h"

namespace corvane::platform {
namespace {

constexpr std::string_view kOrigin = "http://corvane.localhost";

TEST(WebOriginTest, OnlyTheSameSchemeHostAndPortAreTheOrigin) {
  struct Case {
    std::string_view uri;
    bool same;
  };
  // A matching prefix is not enough: after the host only the end, a slash, a question mark or a
  // hash may follow. So :81, .example and a trailing x are refused, and so is @evil.example, where
  // the text before the @ is user information and the real host comes after it. The upper-case row
  // shows that scheme and host ignore case.
  const Case cases[] = {
      {"http://corvane.localhost", true},
      {"http://corvane.localhost/", true},
      {"http://corvane.localhost/index.html?x=1#top", true},
      {"http://corvane.localhost?x", true},
      {"http://corvane.localhost#bridge-token=abc", true},
      {"HTTP://Corvane.LocalHost/index.html", true},
      {"https://corvane.localhost/", false},
      {"http://corvane.localhost:81/", false},
      {"http://corvane.localhost.example/", false},
      {"http://corvane.localhostx/", false},
      {"http://evil.example/http://corvane.localhost/", false},
      {"http://corvane.localhost@evil.example/", false},
      {"http://user@corvane.localhost/", false},
      {"corvane.localhost/", false},
      {"", false},
      {"about:blank", false},
      {"data:text/html,http://corvane.localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_same_origin(c.uri, kOrigin), c.same) << c.uri;
  // The second argument must be a bare origin: its trailing slash makes the answer false even
  // though both strings are identical.
  EXPECT_FALSE(is_same_origin("http://corvane.localhost/", "http://corvane.localhost/"))
      << "an origin has no path";
}

// An empty path becomes a slash, so a query straight after the host gives "/?q". An address of
// another origin gives nullopt, which a caller can tell apart from the root path.
TEST(WebOriginTest, RequestPathsKeepTheQueryAndDropTheFragment) {
  EXPECT_EQ(origin_request_path("http://corvane.localhost", kOrigin), "/");
  EXPECT_EQ(origin_request_path("http://corvane.localhost/", kOrigin), "/");
  EXPECT_EQ(origin_request_path("http://corvane.localhost/assets/a.js?v=2#x", kOrigin), "/assets/a.js?v=2");
  EXPECT_EQ(origin_request_path("http://corvane.localhost?q", kOrigin), "/?q");
  EXPECT_EQ(origin_request_path("corvane://localhost/index.html", "corvane://localhost"), "/index.html");
  EXPECT_EQ(origin_request_path("http://elsewhere.example/index.html", kOrigin), std::nullopt);
}

// The scheme and host differ between systems, so page addresses have to be built from
// interface_origin() and not from a fixed string.
TEST(WebOriginTest, TheInterfaceOriginIsTheSystemsWebViewOrigin) {
#ifdef _WIN32
  EXPECT_EQ(interface_origin(), "http://corvane.localhost");
#else
  EXPECT_EQ(interface_origin(), "corvane://localhost");
#endif
}

}  // namespace
}  // namespace corvane::platform
