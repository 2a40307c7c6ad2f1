#include "base/redaction.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Redaction, MarkersInAnyLetterCase) {
  for (const std::string_view text :
       {"Authorization: Bearer x", "AUTHORIZATION", "got REFRESH_TOKEN=abc", "Bearer abc",
        "https://host/cb?code=1&state=2", "x&STATE=1", "PRIVATE KEY", "SecretId=1", "session_token: y",
        "X_API_KEY=1", "ApiKey", "Cookie: a=b", "bootstrap capability", "cvlink_abcdef",
        "password=hunter2"}) {
    EXPECT_TRUE(has_sensitive_marker(text)) << text;
    EXPECT_EQ(redact_sensitive_line(text), kRedactedLine) << text;
  }
  for (const std::string_view text :
       {"connected to helper", "codex=1", "token count 5", "bearer", "?coder=1"}) {
    EXPECT_FALSE(has_sensitive_marker(text)) << text;
    EXPECT_EQ(redact_sensitive_line(text), std::string(text));
  }
  // Only A-Z are folded: a non-ASCII look-alike does not match, and no byte is changed.
  EXPECT_EQ(ascii_lowercase("ÄB"), "Äb");
}

TEST(Redaction, PanicPayload) {
  EXPECT_EQ(redact_panic_payload("request failed: Authorization: Bearer x"), kRedactedPanicPayload);
  // Control characters (C0, DEL and C1) become blanks before the marker test.
  EXPECT_EQ(redact_panic_payload("line1\nline2\t\x7f\xC2\x85"
                                 "end"),
            "line1 line2   end");
  EXPECT_EQ(redact_panic_payload("pass\nword"), "pass word");

  const std::string long_text(600, 'x');
  EXPECT_EQ(redact_panic_payload(long_text), std::string(500, 'x'));
  std::string chinese;
  for (int i = 0; i < 600; ++i) chinese += "错";
  const auto cut = redact_panic_payload(chinese);
  EXPECT_EQ(cut.size(), 500u * 3);  // 500 characters, never a split sequence
  EXPECT_EQ(redact_panic_payload("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
}

TEST(Redaction, OtherMarkerLists) {
  static constexpr std::string_view kOwn[] = {"token="};
  EXPECT_TRUE(contains_marker("TOKEN=abc", kOwn));
  EXPECT_FALSE(contains_marker("token abc", kOwn));
}

}  // namespace
}  // namespace corvane
