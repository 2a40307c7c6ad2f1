/*
 * Pins down which address texts are accepted and what they turn into, by running tables of inputs
 * through the parser, the formatter, the next-address function and the range test. Most rows sit
 * at a limit or just past it, such as 255 and 256 or prefixes 32 and 33. Each expectation prints
 * its input, so a failure names the row. An empty optional in a table stands for a refusal.
 */
#include "helper_contracts/address_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::helper {
namespace {

// Accepted rows expect their own text back, since the strict form leaves one spelling for each
// address.
TEST(AddressText, StrictIpv4AcceptsOnlyPlainDottedQuads) {
  struct Case {
    const char* text;
    std::optional<std::string> canonical;
  };
  for (const Case& c : {
           Case{"100.64.10.1", "100.64.10.1"},
           Case{"0.0.0.0", "0.0.0.0"},
           Case{"255.255.255.255", "255.255.255.255"},
           Case{"10.0.0.01", std::nullopt},  // leading zero
           Case{"010.0.0.1", std::nullopt},
           Case{"00.0.0.1", std::nullopt},
           Case{"10.0.0.256", std::nullopt},         // past 255
           Case{"10.0.0.4294967297", std::nullopt},  // wraps to 1 in 32 bits
           Case{"10.0.0.99999999999", std::nullopt},
           Case{"10.0.0", std::nullopt},  // missing parts
           Case{"10.0.0.", std::nullopt},
           Case{"10..0.1", std::nullopt},
           Case{"10.0.0.1.5", std::nullopt},
           Case{"", std::nullopt},
           Case{"+10.0.0.1", std::nullopt},  // signs and blanks
           Case{"10.0.0.-1", std::nullopt},
           Case{" 10.0.0.1", std::nullopt},
           Case{"10.0.0.1 ", std::nullopt},
           Case{"10.0.0.1/24", std::nullopt},
           Case{"0x0a.0.0.1", std::nullopt},
           Case{"::1", std::nullopt},
       }) {
    EXPECT_EQ(canonical_ipv4(c.text), c.canonical) << '"' << c.text << '"';
    // The number parser is checked on the same rows, so the two functions cannot come to disagree
    // about what is valid.
    EXPECT_EQ(parse_ipv4_strict(c.text).has_value(), c.canonical.has_value()) << '"' << c.text << '"';
  }
  // Byte by byte, 0x64 is 100, 0x40 is 64, 0x0a is 10 and 0x02 is 2. The parser and the formatter
  // are both held to this order.
  EXPECT_EQ(parse_ipv4_strict("100.64.10.2"), 0x64400a02u);
  EXPECT_EQ(format_ipv4(0x64400a02u), "100.64.10.2");
}

// The last number may be at most 254, because one is added to it: 254 gives 255, while 255 is
// refused. The part after the slash plays no role, so rows with and without it give the same
// server.
TEST(AddressText, TunnelDnsServerOfARangeRefusesWhatCannotBeTheNextAddress) {
  struct Case {
    const char* range;
    std::optional<std::string> server;
  };
  for (const Case& c : {
           Case{"100.64.10.1/24", "100.64.10.2"}, Case{"100.64.10.1", "100.64.10.2"},
           Case{"100.64.10.254/24", "100.64.10.255"}, Case{"100.64.10.255/24", std::nullopt},
           Case{"100.64.10.4294967295/24", std::nullopt},  // the largest 32-bit number must not wrap to 0
           Case{"100.64.10.4294967296/24", std::nullopt},  // too large for 32 bits
           Case{"100.64.10.99999999999999999999", std::nullopt}, Case{"100.64.10/24", std::nullopt},
           Case{"100.64.10.1.1/24", std::nullopt}, Case{"100.64..1/24", std::nullopt},
           Case{"/24", std::nullopt}, Case{"100.64.x.1/24", std::nullopt},
           Case{"100.64.10.-1/24", std::nullopt}, Case{"100.64.10.+7/8", "100.64.10.8"},
           Case{"100.64.10.007/24", "100.64.10.8"},
           Case{"300.64.10.1/24", "300.64.10.2"},  // only the last number is range-checked
       }) {
    EXPECT_EQ(split_cidr_text(c.range), c.server) << '"' << c.range << '"';
  }
}

TEST(AddressText, PrefixLengthBoundsOfARange) {
  struct Case {
    const char* cidr;
    bool inside;
  };
  // 100.64.10.9 against ranges whose prefix is at or past the bounds.
  for (const Case& c : {
           Case{"1.2.3.4/0", true},
           Case{"100.64.10.9/32", true},
           Case{"100.64.10.8/32", false},
           Case{"100.64.10.8/31", true},
           Case{"100.64.10.0/33", false},
           Case{"100.64.10.0/4294967320", false},  // 32 + 2^32 must not wrap into range
           Case{"100.64.10.0/00000000000000000000024", true},
           Case{"100.64.10.0/-24", false},
           Case{"100.64.10.0/", false},
           Case{"100.64.10.0/24/8", false},
           Case{"100.64.10.0/2 4", false},
       }) {
    EXPECT_EQ(ipv4_in_cidr("100.64.10.9", c.cidr), c.inside) << c.cidr;
  }
}

}  // namespace
}  // namespace corvane::helper
