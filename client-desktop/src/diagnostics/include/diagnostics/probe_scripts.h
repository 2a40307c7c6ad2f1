// The PowerShell collector scripts of the connection diagnosis and the rules around them: the
// managed domain as a usable DNS suffix, the NRPT and resolver scripts built for it, the fixed
// interface, driver and route scripts, the completion of a collector's output so that every
// expected key is reported, and the order in which reachability probes try addresses.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/diagnosis_report.h"

namespace corvane::client {

inline constexpr std::string_view kOverlayDnsServer = "100.64.10.2";
inline constexpr std::string_view kTunnelAddressPrefix = "100.64.10.";
inline constexpr std::string_view kAppStoreProbeHostPrefix = "app-store-api.";

// The cleaned domain (white space and dots trimmed at both ends, ASCII lower case) when it is a
// valid DNS name of at most 253 bytes with labels of 1 to 63 letters, digits and "-" (not at a
// label's ends); otherwise `default_domain`.
std::string normalize_managed_domain(std::string_view configured, std::string_view default_domain);

struct DnsProbeScripts {
  std::string nrpt;
  std::string resolver;
};
// The NRPT script for the namespace "." + domain and the resolver script for the probe host
// "app-store-api." + domain; `managed_domain` is normalised first.
DnsProbeScripts build_dns_probe_scripts(std::string_view managed_domain, std::string_view default_domain);

// Fixed scripts: the tunnel adapter ("TUN_INTERFACE=..."), the Sangfor drivers ("DRIVER=..."),
// and the route to the overlay DNS address ("prefix|next hop|adapter|description").
std::string_view interface_probe_script();
std::string_view drivers_probe_script();
std::string_view route_probe_script();

// One collector of the diagnosis: a name, the keys it must report, its script and time limit.
struct Collector {
  std::string name;
  std::vector<std::string> keys;
  std::string script;
  std::chrono::milliseconds time_limit;
};

// NRPT, INTERFACE, RESOLVER and DRIVERS, in this order.
std::vector<Collector> diagnosis_collectors(const DnsProbeScripts& scripts);

// The trimmed output followed by "{key}=UNAVAILABLE_OR_TIMEOUT" for each key that no line
// reports (a line reports a key when, after its leading white space, it starts with "{key}=");
// "COLLECTOR_{name}=UNAVAILABLE_OR_TIMEOUT" when nothing at all remains; joined with line feeds.
std::string complete_collector_output(std::string_view name, std::span<const std::string> keys,
                                      std::string_view raw_output);

// The addresses in `passes` rounds, each the next IPv4 then the next IPv6 address, if any.
std::vector<IpAddress> interleave_probe_addresses(const std::vector<IpAddress>& addresses,
                                                  std::size_t passes);

}  // namespace corvane::client
