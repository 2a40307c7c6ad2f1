// The system resolver (GetAddrInfoW with an unspecified address family) and its cache
// (DnsFlushResolverCache).
//
// Resolution goes through the machine's own resolver, so the machine's name-resolution policy
// decides which server answers. An IPv4 or IPv6 literal resolves to itself without a query; an
// empty name is no host (11001).
//
// Windows: GetAddrInfoW (port "0", one entry per address) through the DNS client service, which
// applies the policy itself; the flush is dnsapi's DnsFlushResolverCache, looked up at run time.
// Errors carry the Windows Sockets numbers callers branch on: 11001 (host not found), 11002
// (temporary failure), 11003 (non-recoverable failure), 11004 (no data of the requested type);
// other failures 11003 as well.
//
// Stand-in: the simulated machine's name-resolution policy first (name_resolution_policy.h): a
// name under the effective rule's namespace is asked of that rule's servers, in order, with one
// UDP query for its A records on port 53 (1 s each; the first server that answers decides:
// NXDOMAIN 11001, no A record 11004; no server answering 11002), so such names yield IPv4
// addresses only. Every other name goes to getaddrinfo(3) of the calling process (its network
// namespace and /etc/resolv.conf). The cache flush only counts the calls, since the stand-in
// keeps no resolver cache.
//
// Blocking; run on the blocking pool in asynchronous code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::platform {

inline constexpr int kWsaHostNotFound = 11001;
inline constexpr int kWsaTryAgain = 11002;
inline constexpr int kWsaNoRecovery = 11003;
inline constexpr int kWsaNoData = 11004;

struct ResolvedAddress {
  bool ipv6 = false;
  std::string text;  // dotted decimal, or the IPv6 text form
  friend bool operator==(const ResolvedAddress&, const ResolvedAddress&) = default;
};

// The addresses of `host` (port 0) in the order the resolver returns them, each once.
Result<std::vector<ResolvedAddress>> resolve_host_addresses(std::string_view host);

// The wire form of a standard DNS query (recursion desired) for the A records of `name`, class
// IN, with the given id; empty when a label of the name is empty or longer than 63 bytes.
std::string dns_a_query(std::uint16_t id, std::string_view name);

// Flushes the system's DNS resolver cache; the result is not reported.
void flush_resolver_cache();

// How often flush_resolver_cache() was called in this process (for tests).
std::uint64_t resolver_cache_flush_count();

}  // namespace corvane::platform
