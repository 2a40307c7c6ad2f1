/*
 * Checks that the adapter list and the interface counters agree on names: the friendly name found
 * in the list is the key passed to the counter read. It also pins the errors for names that match
 * no interface.
 */
#include "platform/network_adapters.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/interface_counters.h"
#include "platform/os_error.h"

namespace corvane::platform {
namespace {

TEST(NetworkAdapters, TheLoopbackAdapterIsListedWithItsAddressAndItsCountersRead) {
  auto adapters = list_network_adapters();
  ASSERT_TRUE(adapters) << adapters.error().message();
  // Found by address, since the loopback interface is named differently from system to system.
  const auto loopback = std::find_if(adapters->begin(), adapters->end(), [](const NetworkAdapter& adapter) {
    return std::find(adapter.ipv4_addresses.begin(), adapter.ipv4_addresses.end(), "127.0.0.1") !=
           adapter.ipv4_addresses.end();
  });
  ASSERT_NE(loopback, adapters->end()) << "no adapter holds 127.0.0.1";
  EXPECT_FALSE(loopback->friendly_name.empty());

  auto first = read_interface_octets(loopback->friendly_name);
  ASSERT_TRUE(first) << first.error().message();
  auto second = read_interface_octets(loopback->friendly_name);
  ASSERT_TRUE(second) << second.error().message();
  // Equal counts pass too, as nothing need be sent between the two reads.
  EXPECT_GE(second->out_octets, first->out_octets) << "counters only grow";
  EXPECT_GE(second->in_octets, first->in_octets);
}

TEST(NetworkAdapters, CountersOfAnInterfaceThatDoesNotExistAreNotFound) {
  auto missing = read_interface_octets("corvane-no-such-interface");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_os(os_error::kFileNotFound)) << missing.error().message();
  // An empty name is an invalid parameter, distinct from the not-found error of a well-formed but
  // unknown name.
  auto empty = read_interface_octets("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is_os(os_error::kInvalidParameter)) << empty.error().message();
}

}  // namespace
}  // namespace corvane::platform
