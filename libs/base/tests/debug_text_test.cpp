/*
 * Pins the quoted debug form of a string: quotes, backslashes and control characters come out
 * escaped, while Chinese text passes through as it is.
 */
#include "base/debug_text.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(DebugTextTest, QuotesAndEscapes) {
  EXPECT_EQ(debug_quoted(""), "\"\"");
  EXPECT_EQ(debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(debug_quoted(std::string("\n\r\t\0", 4)), "\"\\n\\r\\t\\0\"");
  EXPECT_EQ(debug_quoted("\x1b\x7f"), "\"\\u{1b}\\u{7f}\"");
  EXPECT_EQ(debug_quoted("中文"), "\"中文\"");
}

}  // namespace
}  // namespace corvane
