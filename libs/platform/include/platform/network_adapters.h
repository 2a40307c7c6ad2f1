// The machine's network adapters, as the IP helper lists them (GetAdaptersAddresses).
//
// Each adapter has a friendly name (the interface alias), a description and its unicast
// addresses. Windows: family unspecified, anycast, multicast and DNS-server entries skipped; a size
// query, then at most three data queries while the list keeps growing; names and descriptions read
// up to their NUL (4097 UTF-16 units at most), unpaired surrogates as U+FFFD. On this platform the
// friendly name is the interface name, the description is the interface's alias text
// (`ip link set dev NAME alias TEXT`; empty when none is set) and the addresses are those of the
// calling process's network namespace.
//
// Blocking; run on the blocking pool in asynchronous code.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace corvane::platform {

struct NetworkAdapter {
  std::string friendly_name;
  std::string description;
  std::vector<std::string> ipv4_addresses;  // dotted-decimal unicast addresses
};

// Every adapter, in the system's order. Failures: "GetAdaptersAddresses(size query) failed with
// Win32 error <code>", "GetAdaptersAddresses changed size during all 3 attempts",
// "GetAdaptersAddresses(data query) failed with Win32 error <code>" (here only the last, with the
// host's error).
Result<std::vector<NetworkAdapter>> list_network_adapters();

}  // namespace corvane::platform
