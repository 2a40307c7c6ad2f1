/*
 * Turns the flat list from getifaddrs into one entry per interface name. That list can name the
 * same interface several times, once for each address it carries, so entries are merged by name
 * and their IPv4 addresses collected in order.
 */
#include "platform/network_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "platform/os_error.h"

namespace corvane::platform {
namespace {

// An interface without a readable alias file yields an empty string, since getline then leaves
// alias empty.
std::string interface_alias(const std::string& name) {
  std::ifstream in("/sys/class/net/" + name + "/ifalias");
  std::string alias;
  std::getline(in, alias);
  return alias;
}

// The reference points into the vector, and the next push_back may move its elements, so use it
// before calling again.
NetworkAdapter& adapter_named(std::vector<NetworkAdapter>& adapters, const std::string& name) {
  for (auto& adapter : adapters) {
    if (adapter.friendly_name == name) return adapter;
  }
  NetworkAdapter adapter;
  adapter.friendly_name = name;
  adapter.description = interface_alias(name);
  adapters.push_back(std::move(adapter));
  return adapters.back();
}

}  // namespace

Result<std::vector<NetworkAdapter>> list_network_adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    const int code = os_code_from_errno(errno);
    return Error("GetAdaptersAddresses(data query) failed with Win32 error " +
                 std::to_string(code < 0 ? errno : code));
  }
  std::vector<NetworkAdapter> adapters;
  for (ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    if (item->ifa_name == nullptr) continue;
    NetworkAdapter& adapter = adapter_named(adapters, item->ifa_name);
    // Entries without an IPv4 address still create their adapter, with an empty address list.
    if (item->ifa_addr != nullptr && item->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
      if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr)
        adapter.ipv4_addresses.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return adapters;
}

}  // namespace corvane::platform
