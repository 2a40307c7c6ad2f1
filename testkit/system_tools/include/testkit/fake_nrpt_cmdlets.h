// The NRPT cmdlets of the fake PowerShell, run against the registry stand-in: the rules a script
// removes (Get-DnsClientNrptRule | Where-Object { $_.Namespace -contains '..' -or
// $_.DisplayName -eq '..' } | Remove-DnsClientNrptRule), the rule it adds
// (Add-DnsClientNrptRule -Namespace -NameServers -DisplayName -Comment, under a new random
// braced GUID subkey of the local policy, as Windows names them) and the effective-policy check
// (Get-DnsClientNrptPolicy -Effective -Namespace '..' | Where-Object { $_.NameServers -contains
// '..' }; nothing found makes the script throw its own sentence). The effective policy is the
// helper's own (platform/name_resolution_policy.h), so the fake and the product judge the registry alike.
//
// Enabled per control folder (FakeSystemTools::emulate_nrpt_cmdlets); calls are recorded as
// every other call, with the rule index kNrptEmulatedRule.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::testkit {

inline constexpr int kNrptEmulatedRule = -3;
inline constexpr std::string_view kNrptEmulationMarker = "nrpt-cmdlets";

// True for a script that uses the NRPT cmdlets.
bool is_nrpt_cmdlet_script(std::string_view script);

// Runs the script's NRPT steps; the error is what PowerShell would write to standard error.
Status run_fake_nrpt_script(std::string_view script);

}  // namespace corvane::testkit
