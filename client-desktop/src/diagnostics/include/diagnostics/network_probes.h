// The network probes of a connection diagnosis. None fails: a failed or late lookup gives the
// empty list, a failed, refused or late connection false.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "diagnostics/diagnosis_report.h"

namespace corvane::client {

inline constexpr std::chrono::seconds kHostLookupLimit{4};
inline constexpr std::size_t kProbeAddressPasses = 4;

// The host's addresses from the system resolver (an address literal is itself), IPv4 before
// IPv6, each family ascending, without duplicates; within 4 seconds (the lookup may go on in
// the blocking pool, unobserved).
boost::asio::awaitable<std::vector<IpAddress>> resolve_host_addresses(std::string host);

// True as soon as one connection is established to the port on one of the addresses chosen by
// interleave_probe_addresses (4 passes); all attempts run at once, each within `attempt_limit`.
// False at once for an empty list.
boost::asio::awaitable<bool> probe_tcp_reachable(std::vector<IpAddress> addresses, std::uint16_t port,
                                                 std::chrono::milliseconds attempt_limit);

}  // namespace corvane::client
