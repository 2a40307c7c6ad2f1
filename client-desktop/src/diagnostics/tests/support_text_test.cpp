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

TEST(SupportRedaction, ReplacesSecretsAndRemovesLinesThatCouldCarryOne) {
  const std::string R(kSupportRedactedLine);
  const std::string V(kRedactedValue);
  struct Case {
    std::string line;
    std::string expected;  // empty: the line is kept as it is
  };
  const std::vector<Case> cases = {
      {"Authorization: Basic dXNlcg==", "Authorization: " + V},
      {"AUTHORIZATION: x", "AUTHORIZATION: " + V},
      // A name whose value no rule can tell takes the line with it.
      {"header BEARER abc", R},
      {"refresh_token stored", R},
      {"GET /callback?code=abc HTTP/1.1", "GET /callback?code=" + V + " HTTP/1.1"},
      {"redirect https://x/cb?x=1&state=zz", "redirect https://x/cb?x=1&state=" + V},
      {"the token expired", ""},
      {"GET /cb?codex=1", ""},
      {"local key cvlink_abcdef", "local key " + V},
      {"x-corvane-device-assertion: abc", "x-corvane-device-assertion: " + V},
      {"-----BEGIN PRIVATE KEY-----", R},
      {"-----BEGIN CERTIFICATE-----", R},
      {"jwt=abc", "jwt=" + V},
      // Markers of the log redaction count as well.
      {"Cookie: session=abc", "Cookie: " + V},
      {"session_token: abc", R},
      {"broker capability handed out", R},
      // A compact token without any marker: three base64url parts of 8+ bytes, 40+ in all.
      {"value " + kJwtLike, "value " + V},
      {R"({"t":")" + kJwtLike + R"("})", R"({"t":")" + V + R"("})"},
      {"value abcdefgh.ijklmnop.qrstuvwxyz0123456789ABCD.extraaaaaa", ""},
      {"value abcdefgh.ijklmnop.qrstuvwxyz0123456789ABCD.abcdefg", ""},
      // A web token's header gives it away however it is cut or framed.
      {"value " + kJwtLike + ".extraaaaaa", "value " + V},
      {"value eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3In0.abcdefg", "value " + V},
      {"GET /api/" + kJwtLike + "/x", "GET /api/" + V + "/x"},
      {"version 1.0.28 helper.log ok", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_support_line(c.line), c.expected.empty() ? c.line : c.expected) << c.line;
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
  EXPECT_EQ(redact_support_text("ok\npassword=1\n\nend"), "ok\r\npassword=[REDACTED]\r\n\r\nend");
  // A PEM block goes from its BEGIN line to its END line, body lines included.
  EXPECT_EQ(redact_support_text("a\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"
                                "-----END PRIVATE KEY-----\nb"),
            "a\r\n[REDACTED: sensitive line removed]\r\n[REDACTED: sensitive line removed]\r\n"
            "[REDACTED: sensitive line removed]\r\nb");
}

TEST(SupportRedaction, AReportLineThatGoesWholeKeepsItsJsonFrame) {
  const std::string M = "\"" + std::string(kSupportRedactedLine) + "\"";
  const std::string report =
      "{\n"
      "  \"failure\": \"-----BEGIN PRIVATE KEY-----\",\n"
      "  \"refresh_token rotated\": 1,\n"
      "  \"session_token\": {\n"
      "    \"kept\": \"password=1\"\n"
      "  },\n"
      "  \"lines\": [\n"
      "    \"ok\",\n"
      "    \"refresh_token rotated\",\n"
      "    \"with \\\"quotes\\\" -----BEGIN PRIVATE KEY-----\"\n"
      "  ]\n"
      "}";
  const std::string redacted = redact_support_json(report);
  EXPECT_EQ(redacted,
            "{\r\n"
            "  \"failure\": " +
                M + ",\r\n" + "  " + M + ": " + M + ",\r\n" + "  " + M + ": {\r\n" +
                "    \"kept\": \"password=[REDACTED]\"\r\n"
                "  },\r\n"
                "  \"lines\": [\r\n"
                "    \"ok\",\r\n"
                "    " +
                M + ",\r\n" + "    " + M + "\r\n" +
                "  ]\r\n"
                "}");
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
