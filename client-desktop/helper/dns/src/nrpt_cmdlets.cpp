/*
 * Builds a PowerShell script that replaces one NRPT rule and runs it through a caller-supplied
 * runner. Parameters are checked first, then quoted and formatted into the script, and a failed
 * run comes back as an error naming the suffix and server. The script itself ends by checking the
 * effective policy, so a successful run covers both the install and its proof.
 */
#include "helper_dns/nrpt_cmdlets.h"

#include <fmt/format.h>

#include "helper_contracts/dns_name.h"
#include "helper_dns/address_text.h"
#include "supervisor/powershell_runner.h"

namespace corvane::helper::dns {

namespace {

// Values land inside single-quoted PowerShell strings, so they must pass through
// powershell_quote_escape first. Doubled braces are fmt escapes that come out as the single braces
// of script blocks. The old rule is removed before the new one is added, so repeated installs do
// not pile up duplicates.
constexpr std::string_view kScriptTemplate =
    "$ErrorActionPreference='Stop'; Get-DnsClientNrptRule -ErrorAction Stop | Where-Object {{ $_.Namespace "
    "-contains '{0}' -or $_.DisplayName -eq '{1}' }} | Remove-DnsClientNrptRule -Force -ErrorAction Stop; "
    "Add-DnsClientNrptRule -Namespace '{0}' -NameServers '{2}' -DisplayName '{1}' -Comment '{3}' | Out-Null; "
    "Clear-DnsClientCache; $p=Get-DnsClientNrptPolicy -Effective -Namespace '{0}' -ErrorAction Stop | "
    "Where-Object {{ $_.NameServers -contains '{2}' }}; if(-not $p){{ throw 'NRPT rule was created but is "
    "absent "
    "from effective policy (possible GPO/security software override)' }}";

}  // namespace

Status check_nrpt_parameters(const std::string& suffix, const std::string& server) {
  if (is_valid_dns_name(suffix) && is_ip_literal(server)) return {};
  return Error(fmt::format("unsafe NRPT parameters domain={} dns={}", suffix, server));
}

// For the suffix corp.example the namespace becomes .corp.example and the display name
// Corvane-Ziti-corp.example. Argument order must match the placeholders {0} to {3}.
std::string nrpt_cmdlet_script(std::string_view suffix, std::string_view server) {
  const std::string name_space = "." + std::string(suffix);
  return fmt::format(fmt::runtime(kScriptTemplate), powershell_quote_escape(name_space),
                     powershell_quote_escape("Corvane-Ziti-" + std::string(suffix)),
                     powershell_quote_escape(server),
                     powershell_quote_escape("Corvane Zuro managed Ziti DNS"));
}

Status install_nrpt_rule_with_cmdlets(const PowerShellRunner& powershell, const std::string& suffix,
                                      const std::string& server) {
  CORVANE_TRY_STATUS(check_nrpt_parameters(suffix, server));
  if (auto ran = powershell(nrpt_cmdlet_script(suffix, server)); !ran)
    return Error(fmt::format("install/verify NRPT .{} -> {}: {}", suffix, server, ran.error().message()));
  return {};
}

}  // namespace corvane::helper::dns
