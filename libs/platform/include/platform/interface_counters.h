// The byte counters of one network interface (GetIfEntry2: OutOctets and InOctets), found by the
// adapter's friendly name as list_network_adapters() reports it.
//
// Windows: the interface's LUID from its alias (ConvertInterfaceAliasToLuid), then GetIfEntry2 on
// a zero-filled row with that LUID; a failing GetIfEntry2 gives its error. Stand-in:
// /sys/class/net/<name>/statistics/{tx_bytes,rx_bytes} of the calling process's network
// namespace. A missing interface fails with 2 (not found), an empty name with 87.
//
// Blocking; run on the blocking pool in asynchronous code.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace corvane::platform {

struct InterfaceOctets {
  std::uint64_t out_octets = 0;  // sent
  std::uint64_t in_octets = 0;   // received
};

Result<InterfaceOctets> read_interface_octets(std::string_view friendly_name);

}  // namespace corvane::platform
