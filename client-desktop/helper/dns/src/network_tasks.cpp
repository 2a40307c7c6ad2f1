/*
 * Holds the two DNS repairs and a direct probe of the tunnel's DNS server. Each repair takes the
 * lifecycle guard and returns it with its result on every path, so the caller keeps the lock until
 * it has looked at the outcome. The repairs change the machine through PowerShell and flush the
 * resolver cache after success. The probe sends one UDP query on a private io_context and blocks
 * its thread for a bounded time.
 */
#include "helper_dns/network_tasks.h"

#include <array>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/random.h"
#include "helper_dns/address_text.h"
#include "helper_dns/nrpt_rules.h"
#include "platform/system_resolver.h"
#include "supervisor/powershell_runner.h"

namespace corvane::helper::dns {

namespace {

namespace asio = boost::asio;

// The two {} fields take the interface address and then the DNS server; the script's own braces
// are doubled for fmt. Every matching adapter that is up gets the server and metric 5. An
// interface joins $configured before it is changed, so the rollback also covers one that failed
// halfway. Rollback resets to automatic settings, not to earlier values, and the script still
// throws the first error.
constexpr std::string_view kFallbackTemplate =
    "$ErrorActionPreference='Stop'; $candidates=@(Get-NetIPAddress -AddressFamily IPv4 -ErrorAction Stop | "
    "Where-Object {{ $_.IPAddress -eq '{}' }}); $targets=@(); $indexes=@(); foreach($candidate in "
    "$candidates){{ "
    "$n=Get-NetAdapter -InterfaceIndex $candidate.InterfaceIndex -ErrorAction SilentlyContinue; if($n -and "
    "$n.Status -eq 'Up' -and ($n.InterfaceDescription -like 'OpenZiti*' -or $n.Name -eq 'Corvane') -and "
    "$indexes "
    "-notcontains $candidate.InterfaceIndex){{ $targets += $candidate; $indexes += $candidate.InterfaceIndex "
    "}} }}; "
    "if($targets.Count -eq 0){{ throw 'active managed Ziti TUN interface was not found by gateway address' "
    "}}; "
    "$configured=@(); $primary=$null; foreach($a in $targets){{ try {{ $configured += $a; "
    "Set-DnsClientServerAddress -InterfaceIndex $a.InterfaceIndex -ServerAddresses '{}' -ErrorAction Stop; "
    "Set-NetIPInterface -InterfaceIndex $a.InterfaceIndex -InterfaceMetric 5 -ErrorAction Stop }} catch {{ "
    "$primary=('interface ' + $a.InterfaceIndex + ': ' + $_.Exception.Message); break }} }}; if($primary){{ "
    "$rollback=@(); foreach($a in $configured){{ try {{ Set-DnsClientServerAddress -InterfaceIndex "
    "$a.InterfaceIndex -ResetServerAddresses -ErrorAction Stop }} catch {{ $rollback += ('interface ' + "
    "$a.InterfaceIndex + ' reset DNS: ' + $_.Exception.Message) }}; try {{ Set-NetIPInterface "
    "-InterfaceIndex "
    "$a.InterfaceIndex -AutomaticMetric Enabled -ErrorAction Stop }} catch {{ $rollback += ('interface ' + "
    "$a.InterfaceIndex + ' reset metric: ' + $_.Exception.Message) }} }}; Clear-DnsClientCache -ErrorAction "
    "SilentlyContinue; if($rollback.Count -gt 0){{ throw ($primary + '; TUN fallback rollback incomplete: ' "
    "+ "
    "($rollback -join '; ')) }}; throw $primary }}; Clear-DnsClientCache -ErrorAction SilentlyContinue";

}  // namespace

GuardedResult reinstall_nrpt_rules(AsyncMutex::Guard guard, const ResolverPlan& plan,
                                   const RepairContext& context) {
  auto installer = [&](const std::string& suffix, const std::string& server) {
    return install_nrpt_rule_with_cmdlets(context.powershell, suffix, server);
  };
  // The same plan is passed as previous and desired, so every rule is installed again and none
  // counts as stale. A rollback then works towards that same plan.
  Status result = apply_nrpt_plan_with_rollback(plan, plan, installer, context.remover);
  if (result) context.flush_resolver_cache();
  return {std::move(guard), std::move(result)};
}

std::string tun_dns_fallback_script(std::string_view interface_address, std::string_view dns_server) {
  // Both values land inside single-quoted PowerShell strings, where an unescaped quote would end
  // the string early.
  return fmt::format(fmt::runtime(kFallbackTemplate), powershell_quote_escape(interface_address),
                     powershell_quote_escape(dns_server));
}

GuardedResult apply_tun_dns_fallback(AsyncMutex::Guard guard, const std::string& tunnel_dns_server,
                                     const std::string& dns_ip_range, const RepairContext& context) {
  // Both inputs are parsed before any script is built, so a malformed value returns an Error and
  // leaves the machine unchanged.
  if (!parse_ipv4_strict(tunnel_dns_server))
    return {std::move(guard), Error(fmt::format("invalid tunnel DNS address: {}", tunnel_dns_server))};
  const auto slash = dns_ip_range.find('/');
  const auto interface_address = slash == std::string::npos
                                     ? std::nullopt
                                     : parse_ipv4_strict(std::string_view(dns_ip_range).substr(0, slash));
  if (!interface_address)
    return {std::move(guard), Error(fmt::format("invalid tunnel IP range: {}", dns_ip_range))};
  auto ran = context.powershell(tun_dns_fallback_script(format_ipv4(*interface_address), tunnel_dns_server));
  if (!ran)
    return {std::move(guard),
            Error(fmt::format("configure TUN DNS {}: {}", tunnel_dns_server, ran.error().message()))};
  context.flush_resolver_cache();
  return {std::move(guard), Status{}};
}

std::string tunnel_dns_probe_query(std::uint16_t id) {
  // Names under .invalid are reserved and never exist, so the query needs no real host; any proper
  // reply shows that the server is alive.
  return platform::dns_a_query(id, "corvane-probe.invalid");
}

// Checks the fixed 12-byte DNS header only. The id is in network order, so 0x1A2B must arrive as
// 1A 2B; the top bit of byte 2 marks a response, and bytes 4 and 5 must give a question count of
// 1. The response code is not read, so "no such name" also counts as an answer.
bool is_tunnel_dns_probe_answer(std::string_view reply, std::uint16_t id) {
  if (reply.size() < 12) return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(reply[i]); };
  return byte(0) == (id >> 8) && byte(1) == (id & 0xff) && (byte(2) & 0x80) != 0 && byte(4) == 0 &&
         byte(5) == 1;
}

bool probe_tunnel_dns_server_now(std::string_view server, const DnsServerProbeOptions& options) {
  boost::system::error_code ec;
  // Only a literal address is accepted; no name is looked up here.
  const auto address = asio::ip::make_address(std::string(server), ec);
  if (ec) return false;
  const asio::ip::udp::endpoint peer(address, options.port);
  std::uint16_t id = 0;
  // A random id keeps a late reply to another query from passing as the answer to this one.
  fill_random(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&id), sizeof id));
  const std::string query = tunnel_dns_probe_query(id);

  asio::io_context context;
  asio::ip::udp::socket socket(context);
  socket.open(peer.protocol(), ec);
  if (ec) return false;
  socket.bind(asio::ip::udp::endpoint(peer.protocol(), 0), ec);
  if (ec) return false;
  // On a connected UDP socket the system delivers only datagrams from this peer.
  socket.connect(peer, ec);
  if (ec) return false;

  // Each step is bounded by running the private context for at most its limit.
  bool sent = false;
  socket.async_send(asio::buffer(query),
                    [&](boost::system::error_code error, std::size_t) { sent = !error; });
  context.run_for(options.send_limit);
  if (!sent) return false;
  // run_for() leaves the context stopped once its work is done, and without a restart the receive
  // would not run.
  context.restart();
  std::array<char, 1500> buffer{};
  std::optional<std::size_t> received;
  socket.async_receive(asio::buffer(buffer), [&](boost::system::error_code error, std::size_t n) {
    if (!error) received = n;
  });
  // There is a single receive, so the first datagram decides; one that does not match gives false
  // without a further wait.
  context.run_for(options.receive_limit);
  socket.close(ec);
  context.restart();
  context.poll();  // completes the cancelled receive before the buffer goes away
  if (!received) return false;
  return is_tunnel_dns_probe_answer(std::string_view(buffer.data(), *received), id);
}

}  // namespace corvane::helper::dns
