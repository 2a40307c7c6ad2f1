// The system resolver on Windows: GetAddrInfoW through the DNS client service, which applies the
// machine's name-resolution policy itself; DnsFlushResolverCache empties its cache.
#include "platform/system_resolver.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/os_error.h"
#include "system_resolver_common.h"
#include "wide_text.h"

namespace corvane::platform {
namespace {

// Windows Sockets is started once for the process and left running.
void start_sockets() {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data{};
    (void)::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

Error resolver_error(int code) {
  switch (code) {
    case kWsaHostNotFound:
    case kWsaTryAgain:
    case kWsaNoData:
      return Error::os(code, os_error_text(code));
    default:
      return Error::os(kWsaNoRecovery, os_error_text(kWsaNoRecovery));
  }
}

std::optional<ResolvedAddress> address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    if (::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text))
      return ResolvedAddress{false, text};
  } else if (address->sa_family == AF_INET6) {
    if (::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text))
      return ResolvedAddress{true, text};
  }
  return std::nullopt;
}

// The literal itself, when `host` is an IPv4 or IPv6 address.
std::optional<ResolvedAddress> address_literal(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return ResolvedAddress{false, host};
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1)
    return address_text(reinterpret_cast<const sockaddr*>(&v6));
  return std::nullopt;
}

using FlushFunction = BOOL(WINAPI*)();

// DnsFlushResolverCache is exported by dnsapi.dll without a declaration in the SDK's headers.
FlushFunction flush_function() {
  static const FlushFunction function = [] {
    const HMODULE dns = ::LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return dns == nullptr ? nullptr
                          : reinterpret_cast<FlushFunction>(
                                reinterpret_cast<void*>(::GetProcAddress(dns, "DnsFlushResolverCache")));
  }();
  return function;
}

}  // namespace

Result<std::vector<ResolvedAddress>> resolve_host_addresses(std::string_view host) {
  start_sockets();
  const std::string name(host);
  if (auto literal = address_literal(name)) return std::vector<ResolvedAddress>{std::move(*literal)};
  // GetAddrInfoW takes an empty name as the local computer's; here it names no host, as elsewhere.
  auto wide = win32::to_wide(name);
  if (name.empty() || !wide || wide->find(L'\0') != std::wstring::npos)
    return resolver_error(kWsaHostNotFound);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address instead of one per socket type
  ADDRINFOW* list = nullptr;
  if (const int rc = ::GetAddrInfoW(wide->c_str(), L"0", &hints, &list); rc != 0) return resolver_error(rc);
  std::vector<ResolvedAddress> addresses;
  for (const ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    auto address = address_text(entry->ai_addr);
    if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end())
      addresses.push_back(std::move(*address));
  }
  ::FreeAddrInfoW(list);
  return addresses;
}

void flush_resolver_cache() {
  count_resolver_cache_flush();
  if (auto flush = flush_function()) (void)flush();
}

}  // namespace corvane::platform
