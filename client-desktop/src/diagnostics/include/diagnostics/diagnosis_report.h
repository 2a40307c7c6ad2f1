// The records of a connection diagnosis: the evidence one collection gathered, and the report the
// classifier makes of it (records/network_diagnostics_report.h) with its JSON forms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/json.h"
#include "records/network_diagnostics_report.h"

namespace corvane::client {

using IpAddress = boost::asio::ip::address;

// What one evidence collection gathered. Copied whole into and out of the evidence cache.
struct NetworkProbeEvidence {
  std::vector<IpAddress> link_addresses;       // the link service host's addresses
  std::vector<IpAddress> app_store_addresses;  // "app-store-api." + managed domain
  std::string process_list;                    // the process listing, one CSV row per process
  std::optional<std::string> route_output;     // the route to the overlay DNS address
  std::optional<std::string> windows_probes;   // the joined collector outputs
  bool link_port_443_reachable = false;
  bool link_port_1280_reachable = false;
  // The VPN service address of the settings as probed ("host:port"; empty when it was not
  // probed: no usable address, or the collection ran out of time), what its host resolved to and
  // whether a TCP connection to that port succeeded.
  std::string service_endpoint;
  std::vector<IpAddress> service_addresses;
  bool service_port_reachable = false;
  friend bool operator==(const NetworkProbeEvidence&, const NetworkProbeEvidence&) = default;
};

// Members in declaration order; `route_detail` null when absent
// (network_diagnostics_report_to_json).
OrderedJson report_to_json(const NetworkDiagnosticsReport& report);
// The same, two-space indented, one member or element per line, "[]" for an empty list.
std::string report_to_pretty_json(const NetworkDiagnosticsReport& report);

// Dotted decimal for IPv4, the RFC 5952 form for IPv6, in the given order.
std::vector<std::string> format_addresses(const std::vector<IpAddress>& addresses);

}  // namespace corvane::client
