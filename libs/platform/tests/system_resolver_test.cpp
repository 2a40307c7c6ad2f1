/*
 * Checks name resolution without needing a network: address literals, the loopback name and the
 * empty name go through resolve_host_addresses, while dns_a_query is compared byte for byte with a
 * packet written out by hand. The flush test compares with a reading taken just before, since the
 * counter need not start at zero.
 */
#include "platform/system_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace corvane::platform {
namespace {

TEST(SystemResolverTest, LiteralsAreTheirOwnAnswerAndLocalhostResolvesWithoutTheNetwork) {
  EXPECT_EQ(resolve_host_addresses("10.9.8.7").value(), (std::vector<ResolvedAddress>{{false, "10.9.8.7"}}));
  EXPECT_EQ(resolve_host_addresses("fd00:0:0::1").value(), (std::vector<ResolvedAddress>{{true, "fd00::1"}}));
  auto local = resolve_host_addresses("localhost");
  ASSERT_TRUE(local) << local.error().message();
  const bool loopback = std::any_of(local->begin(), local->end(), [](const ResolvedAddress& address) {
    return address.text == "127.0.0.1" || address.text == "::1";
  });
  EXPECT_TRUE(loopback);
  for (std::size_t i = 0; i < local->size(); ++i) {
    EXPECT_EQ(std::count(local->begin(), local->end(), (*local)[i]), 1) << "each address once";
  }
  auto nothing = resolve_host_addresses("");
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().is_os(kWsaHostNotFound)) << nothing.error().message();
}

TEST(SystemResolverTest, TheAQueryHasTheStandardWireForm) {
  // Twelve header bytes, 1+3 for App, 1+7 for Example, the zero that ends the name and four bytes
  // of type and class make 29. The length is passed because the packet contains zeros.
  EXPECT_EQ(dns_a_query(0x1234, "App.Example."),
            std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                        "\x03"
                        "App\x07"
                        "Example\x00\x00\x01\x00\x01",
                        29));
  EXPECT_EQ(dns_a_query(1, "a..b"), "") << "an empty label";
  EXPECT_EQ(dns_a_query(1, std::string(64, 'a') + ".example"), "") << "a label over 63 bytes";
}

TEST(SystemResolverTest, CacheFlushesAreCounted) {
  const std::uint64_t before = resolver_cache_flush_count();
  flush_resolver_cache();
  EXPECT_EQ(resolver_cache_flush_count(), before + 1);
}

}  // namespace
}  // namespace corvane::platform
