// The DNS probe: resolves one intercepted host name through the system resolver, as any
// application's lookup would (so the machine's name-resolution policy decides which server
// answers), and says whether every IPv4 answer lies inside the tunnel's DNS range. Bounded by
// kDnsProbeLimit; a lookup that outlives it is abandoned (its blocking thread finishes on its
// own and the result is dropped).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/result.h"
#include "platform/system_resolver.h"

namespace corvane::helper::dns {

enum class DnsProbeOutcome { in_tunnel, not_in_tunnel };

inline constexpr std::chrono::milliseconds kDnsProbeLimit{4000};

using HostResolver = std::function<Result<std::vector<platform::ResolvedAddress>>(const std::string& host)>;

struct DnsProbeOptions {
  HostResolver resolver = [](const std::string& host) { return platform::resolve_host_addresses(host); };
  std::chrono::milliseconds limit = kDnsProbeLimit;
};

// `InTunnel` when there is at least one IPv4 answer and every one is inside `tunnel_range`;
// `NotInTunnel` for a name without IPv4 answers, a missing name (11001, 11004) or an answer
// outside. Errors: "invalid DNS verification hostname", "native Windows resolver lookup timed
// out after 4000ms", "native Windows resolver lookup failed: {e}".
boost::asio::awaitable<Result<DnsProbeOutcome>> run_dns_probe(boost::asio::thread_pool& pool,
                                                              std::string host, std::string tunnel_range,
                                                              DnsProbeOptions options);
// With the default options (an overload, not a default argument: see docs/coroutines.md).
boost::asio::awaitable<Result<DnsProbeOutcome>> run_dns_probe(boost::asio::thread_pool& pool,
                                                              std::string host, std::string tunnel_range);

}  // namespace corvane::helper::dns
