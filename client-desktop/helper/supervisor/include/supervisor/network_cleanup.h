// Removing what a tunnel left behind on the machine: the helper's name-resolution rules, a
// stale tunnel adapter and the DNS settings of the tunnel interface.
//
// An adapter belongs to the tunnel when its name is "Corvane", or when its description begins
// with "OpenZiti" and it holds the tunnel interface's IPv4 address (ASCII case ignored).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "helper_contracts/address_text.h"
#include "supervisor/tunnel_dns.h"

namespace corvane::helper {

inline constexpr const char* kTunnelAdapterName = "Corvane";

// The part before the first "/" as a strict IPv4 address (canonical_ipv4), only when there is a
// "/"; nothing otherwise.
std::optional<std::string> parse_cidr_address(std::string_view range);

// The PowerShell scripts (the address is used only when canonical_ipv4 accepts it).
std::string tun_dns_reset_script(const std::optional<std::string>& tun_ip);
std::string stale_wintun_removal_script(const std::optional<std::string>& tun_ip);

// Blocking. True when an adapter of the tunnel is present.
Result<bool> enumerate_adapter_addresses(const std::optional<std::string>& tun_ip);

// Logs what the pre-start stale-adapter detection found: on a failed detection a WARN with the
// error, then (also for a found adapter) the INFO that the clean-up runs. True when the adapter
// clean-up is to run.
bool report_stale_adapter_detection(const Result<bool>& present);

// Blocking (PowerShell). "stale Wintun cleanup failed: <e>" on failure.
Status remove_stale_wintun_adapter(const std::optional<std::string>& tun_ip);

// Blocking. Removes the policy rules of the domains, looks for (when asked) a stale adapter,
// resets the tunnel interface's DNS fallback, removes the adapter and flushes the resolver
// cache; collects every failure, joined by "; ".
Status cleanup_stale_network_state(TunnelDnsOperations& dns, const std::vector<std::string>& resolver_domains,
                                   bool include_adapter, const std::optional<std::string>& tun_ip);

}  // namespace corvane::helper
