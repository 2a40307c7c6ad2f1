// Installing one name-resolution policy rule through the PowerShell NRPT cmdlets: removes any
// rule for the same namespace or with the helper's display name for the suffix, adds the rule,
// clears the client cache and proves that the effective policy for the namespace lists the
// server. The fallback of the registry writer and the installer of the repair reinstall.
//
// Blocking (one PowerShell run); run on the blocking pool.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::helper::dns {

// Runs one PowerShell script (hidden, non-interactive, bounded): success exactly on exit code 0,
// else the trimmed standard error or the runner's own failure text.
using PowerShellRunner = std::function<Status(std::string_view script)>;

// The script for one rule (the values quoted for single-quoted literals).
std::string nrpt_cmdlet_script(std::string_view suffix, std::string_view server);

// "unsafe NRPT parameters domain={} dns={}" without starting anything when the suffix is not a
// valid DNS name or the server not an address literal; "install/verify NRPT .{} -> {}: {}" when
// the script fails.
Status install_nrpt_rule_with_cmdlets(const PowerShellRunner& powershell, const std::string& suffix,
                                      const std::string& server);

// The parameter check both installers share; the "unsafe NRPT parameters" error.
Status check_nrpt_parameters(const std::string& suffix, const std::string& server);

}  // namespace corvane::helper::dns
