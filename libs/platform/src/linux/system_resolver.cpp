#include "platform/system_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

namespace corvane::platform {

namespace {

std::atomic<std::uint64_t> flush_count{0};

Error resolver_error(int code) {
  switch (code) {
    case EAI_NONAME:
      return Error::os(kWsaHostNotFound, "No such host is known.");
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return Error::os(kWsaNoData,
                       "The requested name is valid, but no data of the requested type was found.");
    case EAI_AGAIN:
      return Error::os(
          kWsaTryAgain,
          "This is usually a temporary error during hostname resolution and means that the local "
          "server did not receive a response from an authoritative server.");
    default:
      return Error::os(kWsaNoRecovery, "A non-recoverable error occurred during a database lookup.");
  }
}

}  // namespace

Result<std::vector<ResolvedAddress>> resolve_host_addresses(std::string_view host) {
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address instead of one per socket type
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), "0", &hints, &list);
  if (rc != 0) return resolver_error(rc);
  std::vector<ResolvedAddress> addresses;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    ResolvedAddress address;
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) continue;
      address.ipv6 = true;
    } else {
      continue;
    }
    address.text = text;
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(std::move(address));
  }
  ::freeaddrinfo(list);
  return addresses;
}

void flush_resolver_cache() {
  flush_count.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t resolver_cache_flush_count() {
  return flush_count.load(std::memory_order_relaxed);
}

}  // namespace corvane::platform
