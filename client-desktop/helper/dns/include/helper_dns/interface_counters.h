// The byte counters of the tunnel interface for the "ziti_stats" reply: the adapter that holds
// the tunnel's IPv4 address, its bytes sent and received. Only this task logs: a failure is
// logged once as a warning and reported as missing counters; an address no adapter holds gives
// missing counters without a log.
//
// Blocking; run on the blocking pool, holding the caller's task permit until it ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "helper_contracts/dns_policy.h"

namespace corvane::helper::dns {

std::optional<InterfaceCounters> read_tunnel_interface_counters_now(
    const std::optional<std::string>& tunnel_ip);

template <typename Permit>
std::optional<InterfaceCounters> read_tunnel_interface_counters(const std::optional<std::string>& tunnel_ip,
                                                                Permit permit) {
  auto counters = read_tunnel_interface_counters_now(tunnel_ip);
  { Permit released = std::move(permit); }
  return counters;
}

// The reader the control-pipe server uses: missing counters are the error "Windows interface
// counters unavailable".
class TunnelInterfaceCounterReader final : public InterfaceCounterReader {
 public:
  Result<InterfaceCounters> read_interface_counters(std::string_view ipv4) override;
};

}  // namespace corvane::helper::dns
