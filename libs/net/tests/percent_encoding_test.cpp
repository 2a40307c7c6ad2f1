#include "net/percent_encoding.h"

#include <gtest/gtest.h>

#include "net/status_text.h"

namespace corvane::net {
namespace {

TEST(PercentEncodingTest, PathSegmentsAndQueryComponentsKeepOnlyUnreserved) {
  const std::pair<std::string, std::string> cases[] = {
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a/b", "a%2Fb"},
      {"..", ".."},
      {"../x", "..%2Fx"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {"a b+c", "a%20b%2Bc"},
      {"!$&'()*,;=:@", "%21%24%26%27%28%29%2A%2C%3B%3D%3A%40"},
      {"\xc3\xa9\xe4\xb8\xad", "%C3%A9%E4%B8%AD"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& [raw, encoded] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(percent_encode_path_segment(raw), encoded);
    EXPECT_EQ(percent_encode_query_component(raw), encoded);
    EXPECT_EQ(*percent_decode(encoded), raw);
  }
}

TEST(PercentEncodingTest, ExtraKeptCharacters) {
  EXPECT_EQ(percent_encode("docs/a b+c!$'()*.pdf", "/!$'()*"), "docs/a%20b%2Bc!$'()*.pdf");
}

TEST(PercentEncodingTest, FormEncodingFollowsTheFormRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"abcXYZ019*-._", "abcXYZ019*-._"},
      {"a b", "a+b"},
      {"~", "%7E"},
      {"http://localhost:19826/callback", "http%3A%2F%2Flocalhost%3A19826%2Fcallback"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"\xe4\xb8\xad", "%E4%B8%AD"},
  };
  for (const auto& [raw, encoded] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(form_urlencode(raw), encoded);
    EXPECT_EQ(*form_urldecode(encoded), raw);
  }
  EXPECT_EQ(form_urlencode_pairs({{"grant_type", "authorization_code"}, {"code", "a b"}, {"empty", ""}}),
            "grant_type=authorization_code&code=a+b&empty=");
}

TEST(PercentEncodingTest, DecodingIsStrict) {
  for (const char* bad : {"%", "%4", "%G0", "a%2", "%%41"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(percent_decode(bad).ok());
    EXPECT_FALSE(form_urldecode(bad).ok());
  }
  EXPECT_EQ(*percent_decode("a+b%2b"), "a+b+");
  EXPECT_EQ(*form_urldecode("a+b%2b"), "a b+");
}

TEST(PercentEncodingTest, ParsesFormBodiesAndQueries) {
  auto pairs = parse_form_urlencoded("code=a%2Fb&state=x+y&flag&&empty=&dup=1&dup=2");
  ASSERT_TRUE(pairs.ok());
  const QueryPairs expected = {{"code", "a/b"}, {"state", "x y"}, {"flag", ""},
                               {"empty", ""},   {"dup", "1"},     {"dup", "2"}};
  EXPECT_EQ(*pairs, expected);
  EXPECT_TRUE(parse_form_urlencoded("")->empty());
  EXPECT_FALSE(parse_form_urlencoded("a=%zz").ok());
}

TEST(StatusTextTest, RegisteredPhrasesAndUnknownCodes) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(502), "502 Bad Gateway");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  EXPECT_FALSE(reason_phrase(999).has_value());
}

}  // namespace
}  // namespace corvane::net
