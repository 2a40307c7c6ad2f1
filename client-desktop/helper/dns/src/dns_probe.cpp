/*
 * Decides whether a host name resolves into the tunnel range through the system resolver. The
 * result keeps three cases apart: in the tunnel, not in the tunnel, and an Error when no verdict
 * could be reached. The lookup runs on the given pool under a time limit while the coroutine
 * waits, and its IPv4 answers are then compared with the range.
 */
#include "helper_dns/dns_probe.h"

#include <fmt/format.h>

#include "helper_contracts/blocking_work.h"
#include "helper_contracts/dns_name.h"
#include "helper_dns/address_text.h"

namespace corvane::helper::dns {

boost::asio::awaitable<Result<DnsProbeOutcome>> run_dns_probe(boost::asio::thread_pool& pool,
                                                              std::string host, std::string tunnel_range,
                                                              DnsProbeOptions options) {
  if (!is_valid_dns_name(host)) co_return Error("invalid DNS verification hostname");
  std::vector<std::string> answers;
  // An IPv4 literal is its own answer and needs no lookup.
  if (parse_ipv4_strict(host)) {
    answers.push_back(host);
  } else {
    auto lookup = [resolver = options.resolver, host] { return resolver(host); };
    auto outcome = co_await run_blocking(pool, std::move(lookup), options.limit);
    if (outcome.kind == BlockingOutcome<Result<std::vector<platform::ResolvedAddress>>>::Kind::timed_out)
      co_return Error(
          fmt::format("native Windows resolver lookup timed out after {}ms", options.limit.count()));
    if (!outcome.done())
      co_return Error(fmt::format("native Windows resolver lookup failed: {}", outcome.failure));
    auto& resolved = *outcome.value;
    if (!resolved) {
      // These two codes are a definite answer that the name has no address, so they count as a
      // verdict and not as a failed lookup.
      if (resolved.error().is_os(platform::kWsaHostNotFound) || resolved.error().is_os(platform::kWsaNoData))
        co_return DnsProbeOutcome::not_in_tunnel;
      co_return Error(fmt::format("native Windows resolver lookup failed: {}", resolved.error().message()));
    }
    for (const auto& address : *resolved) {
      if (!address.ipv6) answers.push_back(address.text);
    }
  }
  if (answers.empty()) co_return DnsProbeOutcome::not_in_tunnel;
  // One answer outside the range decides against the tunnel, even when the others lie inside it.
  for (const auto& answer : answers) {
    if (!ipv4_in_cidr(answer, tunnel_range)) co_return DnsProbeOutcome::not_in_tunnel;
  }
  co_return DnsProbeOutcome::in_tunnel;
}

boost::asio::awaitable<Result<DnsProbeOutcome>> run_dns_probe(boost::asio::thread_pool& pool,
                                                              std::string host, std::string tunnel_range) {
  return run_dns_probe(pool, std::move(host), std::move(tunnel_range), DnsProbeOptions{});
}

}  // namespace corvane::helper::dns
