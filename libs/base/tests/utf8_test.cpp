/*
 * Checks UTF-8 validation and repair, trimming of Unicode as well as ASCII whitespace, and
 * truncation by characters.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8("plain 连接 \xF0\x9F\x98\x80"));
  // Besides the surrogate: an impossible byte, an overlong form, a cut-off sequence and a value
  // above U+10FFFF.
  for (const std::string_view bad :
       {"\xFF", "\xC0\xAF", "\xED\xA0\x80" /* lone surrogate */, "\xE8\xBF", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
  // Each of the three bad bytes becomes its own U+FFFD.
  EXPECT_EQ(to_valid_utf8("a\xED\xA0\x80z"), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(Utf8, TrimUnicodeWhitespace) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\u3000corp.example\u00A0\n"), "corp.example");
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  EXPECT_EQ(trim_unicode_whitespace("\u2003"), "");
  EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
  EXPECT_EQ(trim_unicode_whitespace(""), "");
}

TEST(Utf8, TruncateNeverSplitsACharacter) {
  // The limit counts characters, so 2 keeps six bytes here.
  EXPECT_EQ(truncate_chars("错误abc", 2), "错误");
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
}

}  // namespace
}  // namespace corvane
