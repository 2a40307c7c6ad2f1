// The line redaction, the text cap, the compaction of report texts and the tunnel log selection.
#include <gtest/gtest.h>

#include "diagnostics/support_text.h"
#include "platform/file_system.h"
#include "platform/testing/symlink.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wine.h"

namespace corvane::client {
namespace {

const std::string kJwtLike = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3In0.c2lnbmF0dXJlXzEyMw";

TEST(SupportRedaction, RemovesLinesThatCouldCarryASecret) {
  struct Case {
    std::string line;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"Authorization: Basic dXNlcg==", true},
      {"AUTHORIZATION: x", true},
      {"header BEARER abc", true},
      {"refresh_token stored", true},
      {"GET /callback?code=abc HTTP/1.1", true},
      {"redirect https://x/cb?x=1&state=zz", true},
      {"the token expired", false},
      {"GET /cb?codex=1", false},
      {"local key cvlink_abcdef", true},
      {"x-corvane-device-assertion: abc", true},
      {"-----BEGIN PRIVATE KEY-----", true},
      {"-----BEGIN CERTIFICATE-----", true},
      {"jwt=abc", true},
      // Markers of the log redaction count as well.
      {"Cookie: session=abc", true},
      {"session_token: abc", true},
      {"broker capability handed out", true},
      // A compact token without any marker: three base64url parts of 8+ bytes, 40+ in all.
      {"value " + kJwtLike, true},
      {R"({"t":")" + kJwtLike + R"("})", true},
      {"value abcdefgh.ijklmnop.qrstuvwxyz0123456789ABCD.extraaaaaa", false},
      {"value abcdefgh.ijklmnop.qrstuvwxyz0123456789ABCD.abcdefg", false},
      // A web token's header gives it away however it is cut or framed.
      {"value " + kJwtLike + ".extraaaaaa", true},
      {"value eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3In0.abcdefg", true},
      {"GET /api/" + kJwtLike + "/x", true},
      {"version 1.0.28 helper.log ok", false},
  };
  for (const auto& c : cases) {
    const std::string result = redact_support_line(c.line);
    if (c.removed) {
      EXPECT_EQ(result, kSupportRedactedLine) << c.line;
    } else {
      EXPECT_EQ(result, c.line) << c.line;
    }
  }
  // Personal data is masked in a line that is kept.
  EXPECT_EQ(redact_support_line(R"(read C:\Users\alice\AppData for bob@corp.example.com)"),
            R"(read C:\Users\[user]\AppData for [email])");
}

TEST(SupportRedaction, TextsAreSplitAtLineFeedsAndJoinedWithCrLf) {
  EXPECT_EQ(split_support_lines("a\r\nb").size(), 2u);
  EXPECT_EQ(redact_support_text("a\r\nb"), "a\r\nb");
  EXPECT_EQ(redact_support_text("a\rb\n"), "a\rb");
  EXPECT_EQ(redact_support_text(""), "");
  EXPECT_EQ(redact_support_text("ok\npassword=1\n\nend"),
            "ok\r\n[REDACTED: sensitive line removed]\r\n\r\nend");
  // A PEM block goes from its BEGIN line to its END line, body lines included.
  EXPECT_EQ(redact_support_text("a\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"
                                "-----END PRIVATE KEY-----\nb"),
            "a\r\n[REDACTED: sensitive line removed]\r\n[REDACTED: sensitive line removed]\r\n"
            "[REDACTED: sensitive line removed]\r\nb");
}

TEST(SupportText, CapKeepsCharactersWholeAndMarksTheCut) {
  EXPECT_EQ(cap_diagnostic_text("short", 10), "short");
  EXPECT_EQ(cap_diagnostic_text(std::string(100, 'x'), 56), kDiagnosticTruncationMarker);
  EXPECT_EQ(cap_diagnostic_text(std::string(100, 'x'), 10), std::string(10, 'x'));
  // "é" is two bytes: a cut inside it keeps neither byte.
  EXPECT_EQ(cap_diagnostic_text("aé" + std::string(10, 'x'), 2), "a");
  const std::string capped = cap_diagnostic_text(std::string(10000, 'y'), 8192);
  EXPECT_EQ(capped.size(), 8192u);
  EXPECT_EQ(capped.substr(capped.size() - kDiagnosticTruncationMarker.size()), kDiagnosticTruncationMarker);
}

TEST(SupportText, CompactionFoldsWhiteSpaceAndKeeps500Characters) {
  EXPECT_EQ(normalize_diagnostic_text("  a \r\n\t b  "), "a b");
  EXPECT_EQ(normalize_diagnostic_text(" \u3000 "), "");
  EXPECT_EQ(normalize_diagnostic_text(std::string(600, 'w')), std::string(500, 'w'));
  // A space that would be the 500th character is not produced.
  EXPECT_EQ(normalize_diagnostic_text(std::string(499, 'w') + " z"), std::string(499, 'w'));
  EXPECT_EQ(normalize_diagnostic_text("a\xff"), "a\xEF\xBF\xBD");
}

TEST(SupportText, OnlyTheTunnelProgramsLogFilesAreSelected) {
  platform::testing::TempFolder folder;
  for (const char* name : {"ziti-tunneler.log", "ziti-tunneler.20240101.log", "ZITI-TUNNELER.log",
                           "ziti-tunneler.log.1", "ziti-tunneler.txt"}) {
    ASSERT_TRUE(platform::write_file(folder / name, "x").ok());
  }
  ASSERT_TRUE(platform::create_dir(folder / "ziti-tunneler.dir.log").ok());
  EXPECT_TRUE(is_tunneler_log_entry(folder / "ziti-tunneler.log"));
  EXPECT_TRUE(is_tunneler_log_entry(folder / "ziti-tunneler.20240101.log"));
  EXPECT_FALSE(is_tunneler_log_entry(folder / "ZITI-TUNNELER.log"));
  EXPECT_FALSE(is_tunneler_log_entry(folder / "ziti-tunneler.log.1"));
  EXPECT_FALSE(is_tunneler_log_entry(folder / "ziti-tunneler.txt"));
  EXPECT_FALSE(is_tunneler_log_entry(folder / "ziti-tunneler.dir.log"));
  EXPECT_FALSE(is_tunneler_log_entry(folder / "ziti-tunneler.gone.log"));
}

TEST(SupportText, ALinkNamedAsATunnelLogIsNotSelected) {
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  platform::testing::TempFolder folder;
  ASSERT_TRUE(platform::write_file(folder / "ziti-tunneler.log", "x").ok());
  ASSERT_TRUE(
      platform::testing::make_symlink(folder / "ziti-tunneler.log", folder / "ziti-tunneler-link.log"));
  EXPECT_FALSE(is_tunneler_log_entry(folder / "ziti-tunneler-link.log"));
}

}  // namespace
}  // namespace corvane::client
