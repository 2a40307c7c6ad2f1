/*
 * Reads the traffic counters of the adapter that carries the tunnel's IPv4 address. The free
 * function finds the adapter by its address and reads its octets by friendly name; the reader
 * class turns a missing result into an Error for its callers.
 */
#include "helper_dns/interface_counters.h"

#include <fmt/format.h>

#include "files/logging.h"
#include "platform/interface_counters.h"
#include "platform/network_adapters.h"

namespace corvane::helper::dns {

std::optional<InterfaceCounters> read_tunnel_interface_counters_now(
    const std::optional<std::string>& tunnel_ip) {
  // No address and no matching adapter both give nullopt without a log line; only failed system
  // calls are logged.
  if (!tunnel_ip) return std::nullopt;
  auto fail = [&](const std::string& error) -> std::optional<InterfaceCounters> {
    log_warn("corvane_vpn_helper::ziti_supervisor", "Windows interface counters unavailable",
             {text_field("target_ip", *tunnel_ip), text_field("error", error)});
    return std::nullopt;
  };
  auto adapters = platform::list_network_adapters();
  if (!adapters) return fail(adapters.error().message());
  for (const auto& adapter : *adapters) {
    for (const auto& address : adapter.ipv4_addresses) {
      // The comparison is on text, so the address must be written just as the adapter list writes
      // it.
      if (address != *tunnel_ip) continue;
      auto octets = platform::read_interface_octets(adapter.friendly_name);
      if (!octets)
        return fail(fmt::format("GetIfEntry2 for {} failed with Win32 error {}", *tunnel_ip,
                                octets.error().os_code().value_or(0)));
      // Sent octets come first and received octets second.
      return InterfaceCounters{octets->out_octets, octets->in_octets};
    }
  }
  return std::nullopt;
}

Result<InterfaceCounters> TunnelInterfaceCounterReader::read_interface_counters(std::string_view ipv4) {
  auto counters = read_tunnel_interface_counters_now(std::string(ipv4));
  if (!counters) return Error("Windows interface counters unavailable");
  return *counters;
}

}  // namespace corvane::helper::dns
