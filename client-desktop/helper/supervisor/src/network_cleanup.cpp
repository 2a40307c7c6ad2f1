/*
 * Clears what an earlier tunnel run may have left in Windows networking: NRPT rules, DNS servers
 * set on the tunnel interface, and the Wintun adapter itself. cleanup_stale_network_state runs the
 * steps in order, collects failures as text and carries on, so one failed step does not prevent
 * the next. The script builders only produce PowerShell text, which run_powershell_bounded
 * executes. A tunnel address reaches a script only after canonical_ipv4 has accepted it; without
 * one, the scripts match by the fixed adapter name alone.
 */
#include "supervisor/network_cleanup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/redaction.h"
#include "files/logging.h"
#include "platform/network_adapters.h"
#include "supervisor/powershell_runner.h"

namespace corvane::helper {

namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_helper::ziti_supervisor";

constexpr std::string_view kResetBody =
    "Set-DnsClientServerAddress -InterfaceIndex $a.InterfaceIndex -ResetServerAddresses -ErrorAction Stop; "
    "Set-NetIPInterface -InterfaceIndex $a.InterfaceIndex -AutomaticMetric Enabled -ErrorAction Stop";

// Each interface gets its own try block, so an error on one is recorded and the remaining targets
// are still reset; the loop throws once at the end with the errors joined. It expects the script
// in front of it to have filled $targets. Doubled braces are fmt escapes for literal ones.
std::string reset_loop() {
  return fmt::format(
      "$errors=@(); foreach($a in $targets){{ try {{ {} }} catch {{ $errors += ('interface ' + "
      "$a.InterfaceIndex + "
      "': ' + $_.Exception.Message) }} }}; if($errors.Count -gt 0){{ throw ('managed TUN DNS reset "
      "incomplete: ' + "
      "($errors -join '; ')) }}",
      kResetBody);
}

std::optional<std::string> script_address(const std::optional<std::string>& tun_ip) {
  if (!tun_ip) return std::nullopt;
  auto address = canonical_ipv4(*tun_ip);
  if (!address) return std::nullopt;
  return powershell_quote_escape(*address);
}

}  // namespace

ResolverMap merge_resolver_states(const ResolverMap& previous, const ResolverMap& desired) {
  ResolverMap merged = previous;
  for (const auto& [domain, server] : desired) merged[domain] = server;
  return merged;
}

std::optional<std::string> parse_cidr_address(std::string_view range) {
  const auto slash = range.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return canonical_ipv4(range.substr(0, slash));
}

// With an address, an interface counts only if it holds that address and is also recognised by
// description or name; $indexes keeps it from being listed twice. If that finds nothing, the
// script falls back to the alias match, which is also all it does when there is no address.
std::string tun_dns_reset_script(const std::optional<std::string>& tun_ip) {
  if (auto address = script_address(tun_ip)) {
    return fmt::format(
        "$ErrorActionPreference='Stop'; $targets=@(); $indexes=@(); $candidates=@(Get-NetIPAddress "
        "-AddressFamily IPv4 "
        "-ErrorAction Stop | Where-Object {{ $_.IPAddress -eq '{}' }}); foreach($candidate in $candidates){{ "
        "$n=Get-NetAdapter -InterfaceIndex $candidate.InterfaceIndex -ErrorAction SilentlyContinue; if($n "
        "-and "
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

// An adapter with the fixed name is removed whatever its address; one with an OpenZiti description
// must also hold the tunnel address, which leaves other OpenZiti tunnels alone.
std::string stale_wintun_removal_script(const std::optional<std::string>& tun_ip) {
  if (auto address = script_address(tun_ip)) {
    return fmt::format(
        "$ErrorActionPreference='Stop'; $idx=@(Get-NetIPAddress -AddressFamily IPv4 -ErrorAction Stop | "
        "Where-Object "
        "{{ $_.IPAddress -eq '{}' }} | ForEach-Object {{ $_.InterfaceIndex }}); Get-NetAdapter -ErrorAction "
        "Stop | "
        "Where-Object {{ $_.Name -eq 'Corvane' -or (($idx -contains $_.InterfaceIndex) -and "
        "$_.InterfaceDescription "
        "-like 'OpenZiti*') }} | ForEach-Object {{ Remove-NetAdapter -Name $_.Name -Confirm:$false "
        "-ErrorAction Stop }}",
        *address);
  }
  return "$ErrorActionPreference='Stop'; Get-NetAdapter -ErrorAction Stop | Where-Object { $_.Name -eq "
         "'Corvane' } | "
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

// Failed detection counts as present: the result is false only when the enumeration succeeded and
// found nothing.
bool report_stale_adapter_detection(const Result<bool>& present) {
  if (present && !*present) return false;
  if (!present)
    log_warn(kLogTarget, "native stale Wintun detection failed; using fallback cleanup",
             {text_field("error", present.error().message())});
  log_info("zet_start", "stale Windows Ziti adapter detected; running PowerShell cleanup");
  return true;
}

Status remove_stale_wintun_adapter(const std::optional<std::string>& tun_ip) {
  if (auto removed = run_powershell_bounded(stale_wintun_removal_script(tun_ip)); !removed)
    return removed.error().context("stale Wintun cleanup failed");
  return {};
}

Status cleanup_stale_network_state(TunnelDnsOperations& dns, const std::vector<std::string>& resolver_domains,
                                   bool include_adapter, const std::optional<std::string>& tun_ip) {
  const std::optional<std::string> address = tun_ip ? canonical_ipv4(*tun_ip) : std::nullopt;
  std::vector<std::string> failures;
  auto fail = [&](const std::string& log_text, std::string failure) {
    log_warn(kLogTarget, log_text);
    failures.push_back(std::move(failure));
  };

  std::vector<std::string> namespaces;
  // The leading dot makes an NRPT namespace match by suffix, so "corp.example" becomes
  // ".corp.example" and covers the names below it.
  for (const auto& domain : resolver_domains) namespaces.push_back("." + domain);
  if (auto removed = dns.remove_native_nrpt_rules({kNrptRulePrefix}, namespaces); !removed)
    fail("native NRPT remove: " + removed.error().message(),
         "remove NRPT rules: " + removed.error().message());

  bool adapter_present = false;
  // Stays true when the adapter is not checked or the check fails; only a successful check that
  // finds no adapter skips the reset.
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
      fail("reset Windows TUN DNS fallback: " + reset.error().message(),
           "reset TUN DNS fallback: " + reset.error().message());
  }
  // Removal needs a positive detection, so a failed enumeration leads to the DNS reset but not to
  // this step. It follows the reset because the reset script looks up its targets among existing
  // interfaces.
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
