// The machine's adapters from the IP helper: GetAdaptersAddresses, family unspecified, without the
// anycast, multicast and DNS-server entries, asked for its size and then read, again while the
// list keeps growing in between (three reads at most).
#include "platform/network_adapters.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <string>
#include <vector>

#include "wide_text.h"

namespace corvane::platform {
namespace {

constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
constexpr int kDataQueries = 3;
// Names and descriptions are read up to their NUL, at most this many UTF-16 units.
constexpr std::size_t kMaxNameUnits = 4097;

std::string bounded_text(const wchar_t* text) {
  if (text == nullptr) return {};
  std::size_t length = 0;
  while (length < kMaxNameUnits && text[length] != L'\0') ++length;
  return win32::to_utf8_lossy(std::wstring_view(text, length));
}

std::string code_text(ULONG code) {
  return std::to_string(code);
}

}  // namespace

Result<std::vector<NetworkAdapter>> list_network_adapters() {
  ULONG size = 0;
  ULONG result = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, nullptr, &size);
  if (result == NO_ERROR) return std::vector<NetworkAdapter>();
  if (result != ERROR_BUFFER_OVERFLOW)
    return Error("GetAdaptersAddresses(size query) failed with Win32 error " + code_text(result));
  std::vector<unsigned char> buffer;
  for (int query = 0;; ++query) {
    if (query == kDataQueries) return Error("GetAdaptersAddresses changed size during all 3 attempts");
    buffer.assign(size, 0);  // memory from new is aligned for the records' pointers and 64-bit values
    result = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (result == NO_ERROR) break;
    if (result != ERROR_BUFFER_OVERFLOW)
      return Error("GetAdaptersAddresses(data query) failed with Win32 error " + code_text(result));
  }
  std::vector<NetworkAdapter> adapters;
  for (auto* item = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); item != nullptr;
       item = item->Next) {
    NetworkAdapter adapter;
    adapter.friendly_name = bounded_text(item->FriendlyName);
    adapter.description = bounded_text(item->Description);
    for (auto* unicast = item->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text))
        adapter.ipv4_addresses.emplace_back(text);
    }
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

}  // namespace corvane::platform
