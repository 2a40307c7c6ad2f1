// The helper program's entry: reads the command line, runs the chosen mode and gives the
// process exit code (0 success; 1 after "Error: {text}" on standard error).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "helper_host/helper_mode.h"
#include "helper_host/helper_uninstall.h"
#include "helper_host/service_installation.h"
#include "helper_host/service_runtime.h"

namespace corvane::helper {

// The run of a mode: success or the error the program reports.
Status helper_main(const std::vector<std::string>& args);

struct ElevatedRunSettings {
  std::chrono::milliseconds budget = kElevatedOperationBudget;
  InstallTimings install{};
  UninstallTimings uninstall{};
  NetworkRecovery network_recovery{};  // empty: the recovery of this build's DNS policy
};

// The elevated --install (mode Install), --uninstall and --reset runs inside the operation
// watchdog ("helper-admin-watchdog": exit code 124 when the run outlasts the budget).
Status install_service(HelperMode mode, const ElevatedRunSettings& settings = {});

// The program's command line before any mode runs: "-h"/"--help" and "-V"/"--version" are
// answered on standard output (exit code 0), a flag other than the four modes' is refused with
// the usage on standard error (exit code 2), so that neither starts the service or the daemon.
// Nothing for a command line that runs a mode.
std::optional<int> answer_command_line(const std::vector<std::string>& args);
std::string helper_usage();

int helper_process_main(int argc, char** argv);

}  // namespace corvane::helper
