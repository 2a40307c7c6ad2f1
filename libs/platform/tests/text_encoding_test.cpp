/*
 * Feeds bytes in a named charset to decode_text_to_utf8 and compares the UTF-8 that comes back.
 * Valid text and text with disallowed bytes each run from a table. GB18030 has a test of its own,
 * so that skipping it under Wine leaves the other charsets covered.
 */
#include "platform/text_encoding.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/wine.h"

namespace corvane::platform {
namespace {

struct Case {
  const char* charset;
  std::string bytes;
  std::string utf8;
};

TEST(TextEncodingTest, DecodesTheCharsetsGatewaysAnswerIn) {
  // The UTF-16 rows pass a length, since a plain literal would stop at its first zero byte. In the
  // utf-16be row D83D DE00 is a surrogate pair and becomes the single character U+1F600.
  const Case cases[] = {
      {"GBK", "\xB7\xFE\xCE\xF1\xD4\xDD\xCA\xB1", "服务暂时"},
      {"gb2312", "\xD6\xD0\xCE\xC4", "中文"},
      {"Big5", "\xA4\xA4\xA4\xE5 ok", "中文 ok"},
      {"Shift_JIS", "\x83\x54\x81\x5B\x83\x72\x83\x58 \xB1\xB2", "サービス ｱｲ"},
      {"EUC-KR", "\xC7\xD1\xB1\xB9\xBE\xEE", "한국어"},
      {"ISO-8859-1", "caf\xE9", "café"},
      {"windows-1252", "\x80 5", "€ 5"},
      {"UTF-16LE", std::string("h\0\xE9\0", 4), "hé"},
      {"utf-16be", std::string("\0h\xD8\x3D\xDE\x00", 6), "h\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_text_to_utf8(c.charset, c.bytes);
    ASSERT_TRUE(decoded) << c.charset;
    EXPECT_EQ(*decoded, c.utf8) << c.charset;
  }
}

// One replacement character per byte the charset does not allow; the text around it is kept.
TEST(TextEncodingTest, BytesTheCharsetDoesNotAllowBecomeReplacementCharacters) {
  // The second row ends in a lead byte without its trail byte. In the utf-16le row 00 D8 is a lone
  // high surrogate and the last x is half a unit; each gives one U+FFFD.
  const Case cases[] = {
      {"gbk", "\xB7\xFE\xFF\xCE\xF1", "服\uFFFD务"},
      {"gbk", "\xB7\xFE\xB7", "服\uFFFD"},
      {"shift_jis",
       "a\xA0"
       "b\xFD",
       "a\uFFFDb\uFFFD"},
      {"big5", "\xA4\xA4\xFF", "中\uFFFD"},
      {"utf-16le", std::string("h\0\x00\xD8i\0x", 7), "h\uFFFDi\uFFFD"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_text_to_utf8(c.charset, c.bytes);
    ASSERT_TRUE(decoded) << c.charset;
    EXPECT_EQ(*decoded, c.utf8) << c.charset << ": " << ::testing::PrintToString(c.bytes);
  }
}

TEST(TextEncodingTest, Gb18030DecodesItsFourByteSequences) {
  CORVANE_SKIP_UNDER_WINE("wine 8 has no code page 54936 (GB18030)");
  // After two ordinary two-byte characters, 81 30 81 30 stands for U+0080 and 90 30 81 30 for
  // U+10000, the first code point beyond the basic plane.
  auto decoded = decode_text_to_utf8("gb18030", "\xB7\xFE\xCE\xF1\x81\x30\x81\x30\x90\x30\x81\x30");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, "服务\u0080\U00010000");
}

TEST(TextEncodingTest, UnknownCharsetsAndNamesThatAreNoPlainNameGiveNothing) {
  // GBK itself is a known charset, so the rows built around it show that a suffix, a path or a
  // second word makes the whole name refused.
  const std::string names[] = {"x-no-such-charset", "GBK//TRANSLIT", "../gbk", "gbk utf-8", "",
                               std::string(41, 'a')};
  for (const std::string& name : names) {
    EXPECT_FALSE(decode_text_to_utf8(name, "abc")) << name;
  }
}

}  // namespace
}  // namespace corvane::platform
