// The machine's network adapters, as the IP helper lists them (GetAdaptersAddresses).
//
// Each adapter has a friendly name (the interface alias), a description and its unicast
// addresses. On this platform the friendly name is the interface name, the description is the
// interface's alias text (`ip link set dev NAME alias TEXT`; empty when none is set) and the
// addresses are those of the calling process's network namespace.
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

// Every adapter, in the system's order. Failure: "GetAdaptersAddresses(data query) failed
// with Win32 error <code>".
Result<std::vector<NetworkAdapter>> list_network_adapters();

}  // namespace corvane::platform
