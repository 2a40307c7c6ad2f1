/*
 * Checks that base64url text is unpadded and decodes back to its bytes, and that irregular
 * spellings are refused.
 */
#include "base/base64url.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Base64Url, RoundTripsWithoutPaddingAndRefusesSloppyText) {
  for (const std::string& bytes : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                                   std::string("\xff\xfe\x00\x01", 4)}) {
    const std::string text = base64url_encode(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(base64url_decode(text).value(), bytes);
  }
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  // In turn: padding, leftover bits that are not zero, an impossible length, the standard
  // alphabet, a stray character.
  for (const char* bad : {"Zg==", "Zh", "Z", "a+b/", "Zm9v!"})
    EXPECT_FALSE(base64url_decode(bad).ok()) << bad;
}

}  // namespace
}  // namespace corvane
