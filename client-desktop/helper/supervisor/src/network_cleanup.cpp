#include "supervisor/network_cleanup.h"

#include <array>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/logging.h"
#include "base/redaction.h"
#include "platform/network_adapters.h"
#include "supervisor/powershell_runner.h"

namespace corvane::helper {

namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_helper::ziti_supervisor";

std::optional<unsigned> parse_unsigned(std::string_view part) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

constexpr std::string_view kResetBody =
    "Set-DnsClientServerAddress -InterfaceIndex $a.InterfaceIndex -ResetServerAddresses -ErrorAction Stop; "
    "Set-NetIPInterface -InterfaceIndex $a.InterfaceIndex -AutomaticMetric Enabled -ErrorAction Stop";

std::string reset_loop() {
  return fmt::format(
      "$errors=@(); foreach($a in $targets){{ try {{ {} }} catch {{ $errors += ('interface ' + $a.InterfaceIndex + "
      "': ' + $_.Exception.Message) }} }}; if($errors.Count -gt 0){{ throw ('managed TUN DNS reset incomplete: ' + "
      "($errors -join '; ')) }}",
      kResetBody);
}

std::optional<std::string> script_address(const std::optional<std::string>& tun_ip) {
  if (!tun_ip) return std::nullopt;
  auto address = parse_tunnel_ipv4(*tun_ip);
  if (!address) return std::nullopt;
  return powershell_quote_escape(*address);
}

}  // namespace

ResolverMap merge_resolver_states(const ResolverMap& previous, const ResolverMap& desired) {
  ResolverMap merged = previous;
  for (const auto& [domain, server] : desired) merged[domain] = server;
  return merged;
}

std::optional<std::string> parse_tunnel_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  const auto parts = split_dots(text);
  if (parts.size() != 4) return std::nullopt;
  std::array<unsigned, 4> octets{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (parts[i].size() > 1 && parts[i].front() == '0') return std::nullopt;
    auto value = parse_unsigned(parts[i]);
    if (!value || *value > 255) return std::nullopt;
    octets[i] = *value;
  }
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::optional<std::string> parse_cidr_address(std::string_view range) {
  const auto slash = range.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return parse_tunnel_ipv4(range.substr(0, slash));
}

std::optional<std::string> split_cidr_text(std::string_view range) {
  const auto parts = split_dots(range.substr(0, range.find('/')));
  if (parts.size() != 4) return std::nullopt;
  std::array<unsigned, 4> numbers{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto value = parse_unsigned(parts[i]);
    if (!value) return std::nullopt;
    numbers[i] = *value;
  }
  if (numbers[3] + 1 > 255) return std::nullopt;
  return fmt::format("{}.{}.{}.{}", numbers[0], numbers[1], numbers[2], numbers[3] + 1);
}

std::string tun_dns_reset_script(const std::optional<std::string>& tun_ip) {
  if (auto address = script_address(tun_ip)) {
    return fmt::format(
        "$ErrorActionPreference='Stop'; $targets=@(); $indexes=@(); $candidates=@(Get-NetIPAddress -AddressFamily IPv4 "
        "-ErrorAction Stop | Where-Object {{ $_.IPAddress -eq '{}' }}); foreach($candidate in $candidates){{ "
        "$n=Get-NetAdapter -InterfaceIndex $candidate.InterfaceIndex -ErrorAction SilentlyContinue; if($n -and "
        "($n.InterfaceDescription -like 'OpenZiti*' -or $n.Name -eq 'Corvane') -and $indexes -notcontains "
        "$candidate.InterfaceIndex){{ $targets += $candidate; $indexes += $candidate.InterfaceIndex }} }}; "
        "if($targets.Count -eq 0){{ $targets=@(Get-NetIPConfiguration -ErrorAction Stop | Where-Object {{ "
        "$_.InterfaceAlias -eq 'Corvane' }}) }}; {}",
        *address, reset_loop());
  }
  return fmt::format(
      "$ErrorActionPreference='Stop'; $targets=@(Get-NetIPConfiguration -ErrorAction Stop | Where-Object {{ "
      "$_.InterfaceAlias -eq 'Corvane' }}); {}",
      reset_loop());
}

std::string stale_wintun_removal_script(const std::optional<std::string>& tun_ip) {
  if (auto address = script_address(tun_ip)) {
    return fmt::format(
        "$ErrorActionPreference='Stop'; $idx=@(Get-NetIPAddress -AddressFamily IPv4 -ErrorAction Stop | Where-Object "
        "{{ $_.IPAddress -eq '{}' }} | ForEach-Object {{ $_.InterfaceIndex }}); Get-NetAdapter -ErrorAction Stop | "
        "Where-Object {{ $_.Name -eq 'Corvane' -or (($idx -contains $_.InterfaceIndex) -and $_.InterfaceDescription "
        "-like 'OpenZiti*') }} | ForEach-Object {{ Remove-NetAdapter -Name $_.Name -Confirm:$false -ErrorAction Stop }}",
        *address);
  }
  return "$ErrorActionPreference='Stop'; Get-NetAdapter -ErrorAction Stop | Where-Object { $_.Name -eq 'Corvane' } | "
         "ForEach-Object { Remove-NetAdapter -Name $_.Name -Confirm:$false -ErrorAction Stop }";
}

Result<bool> enumerate_adapter_addresses(const std::optional<std::string>& tun_ip) {
  CORVANE_TRY(auto adapters, platform::list_network_adapters());
  for (const auto& adapter : adapters) {
    if (ascii_lowercase(adapter.friendly_name) == ascii_lowercase(kTunnelAdapterName)) return true;
    if (tun_ip && ascii_lowercase(adapter.description).starts_with("openziti")) {
      for (const auto& address : adapter.ipv4_addresses) {
        if (address == *tun_ip) return true;
      }
    }
  }
  return false;
}

Status remove_stale_wintun_adapter(const std::optional<std::string>& tun_ip) {
  if (auto removed = run_powershell_bounded(stale_wintun_removal_script(tun_ip)); !removed)
    return removed.error().context("stale Wintun cleanup failed");
  return {};
}

Status cleanup_stale_network_state(TunnelDnsOperations& dns, const std::vector<std::string>& resolver_domains,
                                   bool include_adapter, const std::optional<std::string>& tun_ip) {
  const std::optional<std::string> address = tun_ip ? parse_tunnel_ipv4(*tun_ip) : std::nullopt;
  std::vector<std::string> failures;
  auto fail = [&](const std::string& log_text, std::string failure) {
    log_warn(kLogTarget, log_text);
    failures.push_back(std::move(failure));
  };

  std::vector<std::string> namespaces;
  for (const auto& domain : resolver_domains) namespaces.push_back("." + domain);
  if (auto removed = dns.remove_native_nrpt_rules({kNrptRulePrefix}, namespaces); !removed)
    fail("native NRPT remove: " + removed.error().message(), "remove NRPT rules: " + removed.error().message());

  bool adapter_present = false;
  bool reset_dns = true;
  if (include_adapter) {
    auto present = enumerate_adapter_addresses(address);
    if (!present) {
      const std::string text = "enumerate stale Wintun adapter: " + present.error().message();
      fail(text, text);
    } else if (!*present) {
      reset_dns = false;
    } else {
      adapter_present = true;
    }
  }
  if (reset_dns) {
    if (auto reset = run_powershell_bounded(tun_dns_reset_script(address)); !reset)
      fail("reset Windows TUN DNS fallback: " + reset.error().message(), "reset TUN DNS fallback: " + reset.error().message());
  }
  if (include_adapter && adapter_present) {
    if (auto removed = remove_stale_wintun_adapter(address); !removed) {
      const std::string text = "cleanup stale Wintun adapter: " + removed.error().message();
      fail(text, text);
    }
  }
  dns.flush_resolver_cache();
  if (failures.empty()) return {};
  return Error(fmt::format("{}", fmt::join(failures, "; ")));
}

}  // namespace corvane::helper
