/*
 * Checks SHA-256 digests, hex conversion, text comparison and UUID text against fixed expected
 * values, and the random generators by the shape and distinctness of what they return. The tests
 * share no state.
 */
#include <array>
#include <set>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/random.h"

namespace corvane {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, IsSha256HexFilter) {
  const std::string lower(64, 'a');
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  // Accepted text comes back as it was given, upper case included, so a caller that compares two
  // digests has to settle the case itself.
  EXPECT_EQ(is_sha256_hex(lower), lower);
  EXPECT_EQ(is_sha256_hex(upper), upper);
  EXPECT_EQ(is_sha256_hex(std::nullopt), std::nullopt);
  // Each entry but the empty one is a single step from valid: one digit short, one too long, or 64
  // characters with a last one that is no hex digit.
  for (const auto& bad :
       std::vector<std::string>{std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                std::string(63, 'a') + " ", std::string()}) {
    EXPECT_EQ(is_sha256_hex(bad), std::nullopt) << bad;
  }
}

TEST(Hex, RoundTripAndErrors) {
  // The length is given because the literal starts with a NUL; without it the string would be
  // empty.
  EXPECT_EQ(to_hex_lower(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(*from_hex("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(from_hex("abc").ok());
  EXPECT_FALSE(from_hex("zz").ok());
  EXPECT_TRUE(constant_time_equals("secret", "secret"));
  EXPECT_FALSE(constant_time_equals("secret", "secreT"));
  EXPECT_FALSE(constant_time_equals("secret", "secrets"));
}

TEST(Uuid, VersionFourLayoutAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    // The first digit of the fourth group holds the variant: its top bits are 10, which leaves 8,
    // 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  // The argument counts bytes, and each byte gives two digits.
  EXPECT_EQ(random_hex(32).size(), 64u);
}

// Given bytes keep their order and their bits, except those of the version and the variant.
TEST(Uuid, TextOfGivenBytes) {
  const std::array<std::uint8_t, 16> ones = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  // Byte 6 goes from 0x66 to 0x46 (version) and byte 8 from 0x08 to 0x88 (variant), so bits are
  // set here where the input of all ones had them cleared.
  const std::array<std::uint8_t, 16> counting = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                 0x08, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0};
  EXPECT_EQ(uuid_v4_text(counting), "00112233-4455-4677-8899-aabbccddeef0");
}

}  // namespace
}  // namespace corvane
