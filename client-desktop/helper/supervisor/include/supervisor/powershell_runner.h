// Short PowerShell scripts that change the network configuration, run so that the call always
// ends: bounded run time and error output, the process ended when a bound is hit, and every
// further launch refused for a while when that ending could not be confirmed.
//
// Blocking (up to about run_time + reap_wait); call it from blocking workers only. Runs are not
// serialised; only the launch suppression deadline is shared, under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::helper {

struct PowerShellLimits {
  std::chrono::milliseconds run_time{30000};
  std::chrono::milliseconds poll{25};
  std::uint64_t stderr_limit = 2097152;
  std::chrono::milliseconds reap_wait{2000};
  std::chrono::milliseconds reap_poll{25};
  std::chrono::milliseconds suppression{30000};
};

// Runs "<System32>\WindowsPowerShell\v1.0\powershell.exe -NoProfile -NonInteractive -Command
// <script>" with standard output discarded and standard error captured. Success, or one error
// text (the script's trimmed error output on a non-zero exit).
Status run_powershell_bounded(std::string_view script, const PowerShellLimits& limits = {});

// After a termination attempt: opens a suppression window of `window` unless the end was
// confirmed.
void suppress_powershell_launches(bool confirmed,
                                  std::chrono::milliseconds window = PowerShellLimits{}.suppression);

// Tests only: closes any suppression window.
void clear_powershell_suppression_for_testing();

// A value for embedding between single quotes in a script: every ' doubled.
std::string powershell_quote_escape(std::string_view value);

}  // namespace corvane::helper
