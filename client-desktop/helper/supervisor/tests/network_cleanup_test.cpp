/*
 * Checks the cleanup of DNS and adapter settings that a tunnel leaves behind. The first tests
 * compare the PowerShell scripts word for word and try the address helpers on edge cases. The
 * others run the cleanup on a simulated machine, where a recording DNS object and a fake
 * powershell.exe show which steps ran, in what order failures are reported, and what is logged.
 */
#include <gtest/gtest.h>

#include "supervisor/network_cleanup.h"
#include "test_support.h"

namespace corvane::helper {
namespace {

using testkit::FakeToolAnswer;
using testkit::FakeToolRule;

// The shared end of both reset scripts. Errors are gathered for each interface and thrown after
// the loop, so one failing interface does not keep the others from being reset.
constexpr const char* kResetLoop =
    "$errors=@(); foreach($a in $targets){ try { Set-DnsClientServerAddress -InterfaceIndex "
    "$a.InterfaceIndex "
    "-ResetServerAddresses -ErrorAction Stop; Set-NetIPInterface -InterfaceIndex $a.InterfaceIndex "
    "-AutomaticMetric "
    "Enabled -ErrorAction Stop } catch { $errors += ('interface ' + $a.InterfaceIndex + ': ' + "
    "$_.Exception.Message) "
    "} }; if($errors.Count -gt 0){ throw ('managed TUN DNS reset incomplete: ' + ($errors -join '; ')) }";

// The scripts run with the rights of the helper and change adapters, so any change in their text
// has to show up here.
TEST(NetworkScripts, MatchTheGoldenTexts) {
  EXPECT_EQ(
      tun_dns_reset_script("100.64.10.1"),
      std::string(
          "$ErrorActionPreference='Stop'; $targets=@(); $indexes=@(); $candidates=@(Get-NetIPAddress "
          "-AddressFamily IPv4 -ErrorAction Stop | Where-Object { $_.IPAddress -eq '100.64.10.1' }); "
          "foreach($candidate in $candidates){ $n=Get-NetAdapter -InterfaceIndex "
          "$candidate.InterfaceIndex -ErrorAction SilentlyContinue; if($n -and ($n.InterfaceDescription "
          "-like 'OpenZiti*' -or $n.Name -eq 'Corvane') -and $indexes -notcontains "
          "$candidate.InterfaceIndex){ $targets += $candidate; $indexes += $candidate.InterfaceIndex } "
          "}; if($targets.Count -eq 0){ $targets=@(Get-NetIPConfiguration -ErrorAction Stop | "
          "Where-Object { $_.InterfaceAlias -eq 'Corvane' }) }; ") +
          kResetLoop);
  // The form without an address finds the adapter by its alias alone.
  const std::string without =
      std::string(
          "$ErrorActionPreference='Stop'; $targets=@(Get-NetIPConfiguration -ErrorAction Stop "
          "| Where-Object { $_.InterfaceAlias -eq 'Corvane' }); ") +
      kResetLoop;
  // A missing address, one with a leading zero, one with numbers out of range and one containing
  // script text all give the script without an address. Such input is dropped and not quoted into
  // the command.
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>("100.64.10.01"),
        std::optional<std::string>("1100.64.10.1111"),
        std::optional<std::string>("x'; Remove-Item C:\\ -Recurse; '")}) {
    EXPECT_EQ(tun_dns_reset_script(bad), without);
  }

  // An adapter goes if it has the managed name, or if it holds the tunnel address and also has an
  // OpenZiti description. The address alone is not enough, so another adapter that happens to use
  // it is kept.
  EXPECT_EQ(
      stale_wintun_removal_script("100.64.10.1"),
      "$ErrorActionPreference='Stop'; $idx=@(Get-NetIPAddress -AddressFamily IPv4 -ErrorAction Stop | "
      "Where-Object { $_.IPAddress -eq '100.64.10.1' } | ForEach-Object { $_.InterfaceIndex }); "
      "Get-NetAdapter "
      "-ErrorAction Stop | Where-Object { $_.Name -eq 'Corvane' -or (($idx -contains $_.InterfaceIndex) -and "
      "$_.InterfaceDescription -like 'OpenZiti*') } | ForEach-Object { Remove-NetAdapter -Name $_.Name "
      "-Confirm:$false -ErrorAction Stop }");
  EXPECT_EQ(stale_wintun_removal_script(std::nullopt),
            "$ErrorActionPreference='Stop'; Get-NetAdapter -ErrorAction Stop | Where-Object { $_.Name -eq "
            "'Corvane' } "
            "| ForEach-Object { Remove-NetAdapter -Name $_.Name -Confirm:$false -ErrorAction Stop }");
}

TEST(NetworkAddresses, RangesAndAddresses) {
  // The result is the address after the given one, with or without a prefix length: 1 becomes 2 in
  // the last part. 255 has no successor within that part, so it gives nothing.
  EXPECT_EQ(split_cidr_text("100.64.10.1/24"), "100.64.10.2");
  EXPECT_EQ(split_cidr_text("100.64.10.1"), "100.64.10.2");
  EXPECT_EQ(split_cidr_text("100.64.10.255/24"), std::nullopt);
  EXPECT_EQ(split_cidr_text("100.64.10/24"), std::nullopt);
  EXPECT_EQ(split_cidr_text("100.64.x.1/24"), std::nullopt);
  EXPECT_EQ(parse_cidr_address("100.64.10.1/24"), "100.64.10.1");
  // Unlike split_cidr_text, this one insists on the slash.
  EXPECT_EQ(parse_cidr_address("100.64.10.1"), std::nullopt);
  // Leading zeros are refused, as some parsers read them as octal.
  EXPECT_EQ(parse_cidr_address("0100.064.010.001/24"), std::nullopt);
  EXPECT_EQ(canonical_ipv4("256.1.1.1"), std::nullopt);
  // For a domain found in both maps the second one wins: "b" ends up with "3".
  EXPECT_EQ(merge_resolver_states({{"a", "1"}, {"b", "2"}}, {{"b", "3"}, {"c", "4"}}),
            (ResolverMap{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
  EXPECT_EQ(powershell_quote_escape("it's"), "it''s");
}

// Each test gets a fresh recording DNS object, so indexes and counts start from zero.
class StaleNetworkCleanup : public testing::SimulatedMachine {
 protected:
  testing::RecordingDns dns_;
};

TEST_F(StaleNetworkCleanup, WithoutATunnelAdapterOnlyPolicyRulesAndTheCacheAreCleaned) {
  // The fake tool would answer any call, so the empty call list below shows that PowerShell was
  // not started, not that it failed.
  ASSERT_TRUE(tools().script("powershell.exe", {}, FakeToolAnswer{}));
  // Makes sure the simulated machine really has no tunnel adapter, on which the rest of this test
  // depends.
  ASSERT_FALSE(enumerate_adapter_addresses("100.64.10.1").value());
  ASSERT_TRUE(
      cleanup_stale_network_state(dns_, {"zuro.corvane.internal", "corp.example"}, true, "100.64.10.1").ok());
  EXPECT_TRUE(tools().calls_of("powershell.exe").value().empty());
  // Each record pairs the rule name prefixes with the domains. The domains arrive with a leading
  // dot and in the order given.
  ASSERT_EQ(dns_.nrpt_removals.size(), 1u);
  EXPECT_EQ(dns_.nrpt_removals[0].first, std::vector<std::string>{"Corvane-Ziti-"});
  EXPECT_EQ(dns_.nrpt_removals[0].second,
            (std::vector<std::string>{".zuro.corvane.internal", ".corp.example"}));
  EXPECT_EQ(dns_.flushes, 1);

  // An empty domain list still asks for the policy removal.
  ASSERT_TRUE(cleanup_stale_network_state(dns_, {}, true, std::nullopt).ok());
  EXPECT_TRUE(dns_.nrpt_removals[1].second.empty());
}

// With adapter removal off, the reset script runs even though no adapter was set up here. The
// whole argument list is compared, so the script must be passed as a single argument.
TEST_F(StaleNetworkCleanup, WithoutAdapterRemovalTheResetScriptRunsThroughPowerShell) {
  ASSERT_TRUE(tools().script("powershell.exe", {}, FakeToolAnswer{}));
  ASSERT_TRUE(cleanup_stale_network_state(dns_, {"zuro.corvane.internal"}, false, "100.64.10.1").ok());
  auto calls = tools().calls_of("powershell.exe").value();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                                     tun_dns_reset_script("100.64.10.1")}));
}

// Both steps fail, and the message must name the policy rules first and the TUN DNS reset second,
// joined by "; ".
TEST_F(StaleNetworkCleanup, CollectsEveryFailureInOrder) {
  dns_.nrpt_failure = "open NRPT root for cleanup: Access is denied. (os error 5)";
  ASSERT_TRUE(tools().script(
      "powershell.exe", {},
      FakeToolAnswer{.exit_code = 1, .stderr_text = "managed TUN DNS reset incomplete: interface 7: boom"}));
  auto result = cleanup_stale_network_state(dns_, {"zuro.corvane.internal"}, false, std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "remove NRPT rules: open NRPT root for cleanup: Access is denied. (os error 5); reset TUN DNS "
            "fallback: "
            "managed TUN DNS reset incomplete: interface 7: boom");
  // The cache is still flushed once, although both other steps failed.
  EXPECT_EQ(dns_.flushes, 1);
  EXPECT_EQ(log_count("native NRPT remove: open NRPT root"), 1u);
  EXPECT_EQ(log_count("reset Windows TUN DNS fallback: managed TUN DNS"), 1u);
}

// A failed detection is handled like a found adapter: cleanup runs, after a warning that tells
// why.
TEST_F(StaleNetworkCleanup, PrestartDetectionEventsNameTheFailureThenTheCleanup) {
  const std::string warn =
      " WARN corvane_vpn_helper::ziti_supervisor: native stale Wintun detection failed; using fallback "
      "cleanup error=\"GetAdaptersAddresses(data query) failed with Win32 error 8\"\n";
  const std::string info =
      " INFO zet_start: stale Windows Ziti adapter detected; running PowerShell cleanup\n";
  struct Case {
    Result<bool> present;
    bool cleans;
    std::size_t warns;
    std::size_t infos;
  };
  Case cases[] = {
      {Result<bool>(false), false, 0, 0},
      {Result<bool>(true), true, 0, 1},
      {Result<bool>(Error("GetAdaptersAddresses(data query) failed with Win32 error 8")), true, 1, 1}};
  // The log is not emptied between cases, so the expected counts are running totals: warnings go
  // 0, 0, 1 and infos 0, 1, 2.
  std::size_t warns = 0;
  std::size_t infos = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(report_stale_adapter_detection(c.present), c.cleans);
    warns += c.warns;
    infos += c.infos;
    EXPECT_EQ(log_count(warn), warns);
    EXPECT_EQ(log_count(info), infos);
  }
  // The failure's WARN comes before its INFO.
  const std::string log = log_text();
  // The second case has already written an INFO line, so rfind is needed to reach the one that
  // belongs to the failure.
  EXPECT_LT(log.find(warn), log.rfind(info));
}

}  // namespace
}  // namespace corvane::helper
