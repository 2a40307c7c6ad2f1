/*
 * Checks that interface counters are found by the address an interface holds, that an absent or
 * unknown address gives no value, and that a permit passed along is released exactly once by the
 * time the call returns.
 */
#include "helper_dns/interface_counters.h"

#include <gtest/gtest.h>

#include "log_capture.h"

namespace corvane::helper::dns {
namespace {

TEST(TunnelInterfaceCounters, LoopbackCountersAreReadAndUnknownAddressesGiveNone) {
  testing::LogCapture log;
  // The loopback interface of this network namespace holds 127.0.0.1.
  auto counters = read_tunnel_interface_counters_now(std::string("127.0.0.1"));
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(read_tunnel_interface_counters_now(std::nullopt), std::nullopt);
  EXPECT_EQ(read_tunnel_interface_counters_now(std::string("100.64.10.1")), std::nullopt);
  // The plain function stays silent about an address it cannot find; the reader below turns the
  // same case into an error with this text.
  EXPECT_EQ(log.count("Windows interface counters unavailable"), 0u);

  TunnelInterfaceCounterReader reader;
  EXPECT_TRUE(reader.read_interface_counters("127.0.0.1").ok());
  EXPECT_EQ(reader.read_interface_counters("100.64.10.1").error().message(),
            "Windows interface counters unavailable");

  int released = 0;
  struct Permit {
    int* count;
    explicit Permit(int* c) : count(c) {}
    // A move clears the source's pointer, so moved-from permits count nothing and the total is 1
    // however often the permit is passed on.
    Permit(Permit&& other) noexcept : count(std::exchange(other.count, nullptr)) {}
    ~Permit() {
      if (count != nullptr) ++*count;
    }
  };
  EXPECT_TRUE(read_tunnel_interface_counters(std::string("127.0.0.1"), Permit(&released)).has_value());
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace corvane::helper::dns
