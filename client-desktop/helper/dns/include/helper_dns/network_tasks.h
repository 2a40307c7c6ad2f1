// Short pieces of blocking network work of the helper: the two repairs of the system DNS
// verification (reinstalling the rules through the cmdlets, and pointing the tunnel interface's
// own DNS settings at the tunnel DNS server) and the direct question to the tunnel's DNS server.
//
// The repairs receive the held lifecycle lock guard and hand it back with their result, so the
// lock stays held for the whole repair. The probe holds its caller's task permit until it ends,
// also when the caller has stopped waiting. Blocking; run each on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "helper_contracts/async_mutex.h"
#include "helper_dns/nrpt_cmdlets.h"
#include "helper_dns/resolver_plan.h"

namespace corvane::helper::dns {

using GuardedResult = std::pair<AsyncMutex::Guard, Status>;

// What the repairs use of the machine.
struct RepairContext {
  PowerShellRunner powershell;
  NrptRemover remover;
  std::function<void()> flush_resolver_cache;
};

// Installs every rule of the plan again through the cmdlets (nothing removed), then flushes the
// resolver cache; the plan change's error text unchanged (no flush) on failure.
GuardedResult reinstall_nrpt_rules(AsyncMutex::Guard guard, const ResolverPlan& plan,
                                   const RepairContext& context);

// The TUN-interface DNS fallback script for the interface address and the DNS server.
std::string tun_dns_fallback_script(std::string_view interface_address, std::string_view dns_server);

// "invalid tunnel DNS address: {}", "invalid tunnel IP range: {}" (no script runs), or
// "configure TUN DNS {}: {}" when the script fails; the cache is flushed on success.
GuardedResult apply_tun_dns_fallback(AsyncMutex::Guard guard, const std::string& tunnel_dns_server,
                                     const std::string& dns_ip_range, const RepairContext& context);

struct DnsServerProbeOptions {
  std::uint16_t port = 53;
  std::chrono::milliseconds send_limit{200};
  std::chrono::milliseconds receive_limit{600};
};

// The query "corvane-probe.invalid" (type A, class IN, recursion desired) with the given id.
std::string tunnel_dns_probe_query(std::uint16_t id);
// A reply counts: at least 12 bytes, the query's id, the response bit and one question.
bool is_tunnel_dns_probe_answer(std::string_view reply, std::uint16_t id);

// True when the server (an IP literal) gave a well-formed answer to one datagram.
bool probe_tunnel_dns_server_now(std::string_view server, const DnsServerProbeOptions& options = {});

// The same, holding `permit` (a task permit of the caller) until it ends.
template <typename Permit>
bool probe_tunnel_dns_server(std::string_view server, Permit permit,
                             const DnsServerProbeOptions& options = {}) {
  const bool answered = probe_tunnel_dns_server_now(server, options);
  { Permit released = std::move(permit); }
  return answered;
}

}  // namespace corvane::helper::dns
