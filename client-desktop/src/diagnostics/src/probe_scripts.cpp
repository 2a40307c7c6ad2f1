/*
 * Builds the PowerShell text of the diagnostic probes and fits what they print into a known set of
 * KEY=value lines. The managed domain is normalized first, because it is pasted into single-quoted
 * PowerShell literals, and the finished scripts travel in a DnsProbeScripts to
 * diagnosis_collectors, which pairs each with the keys it prints. After a run,
 * complete_collector_output adds a placeholder for a key that did not appear. No function keeps
 * state between calls.
 */
#include "diagnostics/probe_scripts.h"

#include <cstdint>

#include "base/utf8.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;

// Counted without leading or trailing dots, which normalize_managed_domain strips before it checks
// the length.
constexpr std::size_t kMaxDomainBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

// Prints one line for the effective policy and one for the configured rules, either the matches
// joined with ';' or NONE. The @(...) wrappers make Count work for zero or one match, and
// -contains compares whole entries, so a rule for a longer namespace does not match.
constexpr std::string_view kNrptScript =
    "$ErrorActionPreference='SilentlyContinue';\n"
    "$nrpt=@(Get-DnsClientNrptPolicy -Effective | Where-Object { @($_.Namespace) -contains '__NAMESPACE__' "
    "});\n"
    "if($nrpt.Count -gt 0){ 'NRPT_EFFECTIVE='+(($nrpt | ForEach-Object { (@($_.Namespace) -join ',')+'->'+"
    "(@($_.NameServers) -join ',') }) -join ';') }else{ 'NRPT_EFFECTIVE=NONE' };\n"
    "$rule=@(Get-DnsClientNrptRule | Where-Object { @($_.Namespace) -contains '__NAMESPACE__' });\n"
    "if($rule.Count -gt 0){ 'NRPT_CONFIGURED='+(($rule | ForEach-Object { (@($_.Namespace) -join ',')+'->'+"
    "(@($_.NameServers) -join ',') }) -join ';') }else{ 'NRPT_CONFIGURED=NONE' }";

constexpr std::string_view kResolverScript =
    "$ErrorActionPreference='SilentlyContinue';\n"
    "$direct=Resolve-DnsName '__PROBE_HOST__' -Server '100.64.10.2' -DnsOnly -QuickTimeout -Type A "
    "-ErrorAction SilentlyContinue;\n"
    "$directAnswers=@($direct | Where-Object { $_.Type -eq 'A' -and $_.IPAddress } | ForEach-Object { "
    "$_.IPAddress });\n"
    "$directTunnelAnswers=@($directAnswers | Where-Object { ([string]$_).StartsWith('__TUNNEL_PREFIX__') "
    "});\n"
    "if($directTunnelAnswers.Count -gt 0 -and $directTunnelAnswers.Count -eq $directAnswers.Count){ "
    "'DIRECT_DNS=OK '+($directTunnelAnswers -join ',') }elseif($directAnswers.Count -gt 0){ "
    "'DIRECT_DNS=FAIL_OUTSIDE_TUNNEL '+($directAnswers -join ',') }else{ 'DIRECT_DNS=FAIL_NO_A_RECORD' };\n"
    "$system=Resolve-DnsName '__PROBE_HOST__' -DnsOnly -QuickTimeout -Type A -ErrorAction SilentlyContinue;\n"
    "$systemAnswers=@($system | Where-Object { $_.Type -eq 'A' -and $_.IPAddress } | ForEach-Object { "
    "$_.IPAddress });\n"
    "$systemTunnelAnswers=@($systemAnswers | Where-Object { ([string]$_).StartsWith('__TUNNEL_PREFIX__') "
    "});\n"
    "if($systemTunnelAnswers.Count -gt 0 -and $systemTunnelAnswers.Count -eq $systemAnswers.Count){ "
    "'SYSTEM_DNS=OK '+($systemTunnelAnswers -join ',') }elseif($systemAnswers.Count -gt 0){ "
    "'SYSTEM_DNS=FAIL_OUTSIDE_TUNNEL '+($systemAnswers -join ',') }else{ 'SYSTEM_DNS=FAIL_NO_A_RECORD' }";

constexpr std::string_view kInterfaceScript =
    "$ErrorActionPreference='SilentlyContinue';\n"
    "$tun=Get-NetIPConfiguration | Where-Object { $_.InterfaceAlias -eq 'Corvane' -or "
    "$_.IPv4Address.IPAddress -eq '100.64.10.1' } | Select-Object -First 1;\n"
    "if($tun){ 'TUN_INTERFACE='+$tun.InterfaceAlias+'#'+$tun.InterfaceIndex+' DNS='+"
    "(@($tun.DNSServer.ServerAddresses) -join ',') }else{ 'TUN_INTERFACE=NONE' }";

// Prints one DRIVER= line per match, so this key can occur several times in the output.
constexpr std::string_view kDriversScript =
    "$ErrorActionPreference='SilentlyContinue';\n"
    "$drivers=@(Get-CimInstance Win32_SystemDriver | Where-Object { $_.Name -like 'Sangfor*' });\n"
    "if($drivers.Count -gt 0){ $drivers | ForEach-Object { 'DRIVER='+$_.Name+' State='+$_.State+' "
    "StartMode='+$_.StartMode } }else{ 'DRIVER=NONE' }";

// Prints nothing when no route is found, and its line has no KEY= prefix, unlike the collector
// scripts above.
constexpr std::string_view kRouteScript =
    "$r=Find-NetRoute -RemoteIPAddress 100.64.10.2 -ErrorAction SilentlyContinue; if($r){$a=Get-NetAdapter "
    "-InterfaceIndex $r.InterfaceIndex -ErrorAction SilentlyContinue; "
    "\"$($r.DestinationPrefix)|$($r.NextHop)|$($a.Name)|$($a.InterfaceDescription)\"}";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // expanded again. The pattern must not be empty, since an empty one matches at every position.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string_view trim_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// Accepts lower case only, so the caller must lower the text first. A label that passes holds no
// quote or space that could end a script literal.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' || label.back() == '-')
    return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

// Falls back to the default when the configured text is not a valid domain: " .Corp.Example. "
// becomes "corp.example", while "a..b" has an empty label and yields the default. The default is
// returned as given, without these checks.
std::string normalize_managed_domain(std::string_view configured, std::string_view default_domain) {
  std::string cleaned(trim_char(trim_unicode_whitespace(configured), '.'));
  for (char& c : cleaned) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  bool valid = !cleaned.empty() && cleaned.size() <= kMaxDomainBytes;
  // Checks one label per pass. For "a.b" the first pass takes "a" and moves start to 2, the second
  // takes "b", finds no further dot and leaves; a bad label ends the loop through its condition.
  for (std::size_t start = 0; valid;) {
    const std::size_t dot = cleaned.find('.', start);
    const std::string_view label =
        std::string_view(cleaned).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    valid = valid_label(label);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return valid ? cleaned : std::string(default_domain);
}

DnsProbeScripts build_dns_probe_scripts(std::string_view managed_domain, std::string_view default_domain) {
  const std::string domain = normalize_managed_domain(managed_domain, default_domain);
  DnsProbeScripts scripts;
  // The leading dot is part of the namespace being compared, so "corp.example" is looked up as
  // ".corp.example".
  scripts.nrpt = replace_all(std::string(kNrptScript), "__NAMESPACE__", "." + domain);
  scripts.resolver = replace_all(std::string(kResolverScript), "__PROBE_HOST__",
                                 std::string(kAppStoreProbeHostPrefix) + domain);
  scripts.resolver = replace_all(std::move(scripts.resolver), "__TUNNEL_PREFIX__", kTunnelAddressPrefix);
  return scripts;
}

std::string_view interface_probe_script() {
  return kInterfaceScript;
}
std::string_view drivers_probe_script() {
  return kDriversScript;
}
std::string_view route_probe_script() {
  return kRouteScript;
}

// The key names must equal the text before '=' in each script's output, because
// complete_collector_output searches for exactly that.
std::vector<Collector> diagnosis_collectors(const DnsProbeScripts& scripts) {
  return {Collector{"NRPT", {"NRPT_EFFECTIVE", "NRPT_CONFIGURED"}, scripts.nrpt, 4s},
          Collector{"INTERFACE", {"TUN_INTERFACE"}, std::string(kInterfaceScript), 4s},
          Collector{"RESOLVER", {"DIRECT_DNS", "SYSTEM_DNS"}, scripts.resolver, 4s},
          Collector{"DRIVERS", {"DRIVER"}, std::string(kDriversScript), 10s}};
}

// Keeps the output and appends a line for each key it lacks. With keys DIRECT_DNS and SYSTEM_DNS
// and only a DIRECT_DNS= line printed, SYSTEM_DNS=UNAVAILABLE_OR_TIMEOUT is added at the end.
std::string complete_collector_output(std::string_view name, std::span<const std::string> keys,
                                      std::string_view raw_output) {
  const std::string_view trimmed = trim_unicode_whitespace(raw_output);
  std::vector<std::string> lines;
  if (!trimmed.empty()) lines.emplace_back(trimmed);
  for (const auto& key : keys) {
    const std::string wanted = key + "=";
    bool present = false;
    std::size_t start = 0;
    // Empty output still gets one pass over an empty line, finds no newline and leaves with the
    // key absent.
    while (!present && start <= trimmed.size()) {
      const std::size_t feed = trimmed.find('\n', start);
      std::string_view line =
          trimmed.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
      while (!line.empty()) {
        std::uint32_t code_point = 0;
        const std::size_t length = decode_utf8(line, 0, code_point);
        // A zero length must stop the strip, as removing nothing would loop forever.
        if (length == 0 || !is_unicode_whitespace(code_point)) break;
        line.remove_prefix(length);
      }
      present = line.substr(0, wanted.size()) == wanted;
      if (feed == std::string_view::npos) break;
      start = feed + 1;
    }
    if (!present) lines.push_back(key + "=UNAVAILABLE_OR_TIMEOUT");
  }
  // Only reachable with no output and no keys, since a key missing from empty output has already
  // added a line.
  if (lines.empty()) lines.push_back("COLLECTOR_" + std::string(name) + "=UNAVAILABLE_OR_TIMEOUT");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// The limit counts per family, so up to twice that many addresses come back. With v4 a, b, c, v6 x
// and two passes the result is a, x, b.
std::vector<IpAddress> interleave_probe_addresses(const std::vector<IpAddress>& addresses,
                                                  std::size_t passes) {
  std::vector<IpAddress> v4;
  std::vector<IpAddress> v6;
  for (const auto& address : addresses) (address.is_v4() ? v4 : v6).push_back(address);
  std::vector<IpAddress> chosen;
  for (std::size_t pass = 0; pass < passes && (pass < v4.size() || pass < v6.size()); ++pass) {
    if (pass < v4.size()) chosen.push_back(v4[pass]);
    if (pass < v6.size()) chosen.push_back(v6[pass]);
  }
  return chosen;
}

}  // namespace corvane::client
