// The DNS and name-resolution policy as the helper's daemon and control-pipe server use it.
//
// Members marked "blocking" run on the blocking pool (the caller puts them there); the others
// are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "helper_contracts/helper_records.h"

namespace corvane::helper {

class DnsPolicy {
 public:
  virtual ~DnsPolicy() = default;

  // The built-in resolver domains used when a request gives no `dns_resolver_domains`: one
  // entry, the managed DNS suffix of the tunnel service (a setting).
  virtual std::vector<std::string> default_dns_resolver_domains() const = 0;

  // A copy of `installed` when it is not empty; otherwise every domain mapped to the tunnel DNS
  // server address derived from `dns_ip_range` ("a.b.c.d/len"); empty when no server can be
  // derived.
  virtual ResolverMap build_resolver_plan(const ResolverMap& installed,
                                          const std::vector<std::string>& domains,
                                          std::string_view dns_ip_range) const = 0;

  // The tunnel interface's own address: the first server address (in domain order) that is an
  // IPv4 address with a last octet above 0, that octet lowered by one; nothing otherwise.
  virtual std::optional<std::string> tunnel_ip_from_resolver_state(const ResolverMap& resolvers) const = 0;

  // Blocking. Writes the resolver recovery file "resolvers.json" that the next start reads; a
  // failure is logged, not returned.
  virtual void persist_resolver_state(const ResolverMap& resolvers) = 0;

  // Blocking. The boot-time clean-up of a previous run: reads the resolver recovery file and
  // removes the name-resolution rules and the stale tunnel and DNS settings left behind.
  // Success or the error text. The daemon calls it once, after it owns the control pipe and
  // before it writes its PID marker.
  virtual Status load_resolver_recovery_state() = 0;
};

// Transmitted and received byte counts of one network interface.
struct InterfaceCounters {
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  friend bool operator==(const InterfaceCounters&, const InterfaceCounters&) = default;
};

// The process-wide interface counter reader ("ziti_stats"). The pipe server admits one query
// at a time and bounds its waits itself (100 ms for the reader, 500 ms for the query).
class InterfaceCounterReader {
 public:
  virtual ~InterfaceCounterReader() = default;
  // Blocking. The counters of the interface that holds the IPv4 address, or the error
  // "Windows interface counters unavailable".
  virtual Result<InterfaceCounters> read_interface_counters(std::string_view ipv4) = 0;
};

}  // namespace corvane::helper
