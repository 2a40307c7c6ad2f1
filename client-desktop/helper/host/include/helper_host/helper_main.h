// The helper program's entry: reads the command line, runs the chosen mode and gives the
// process exit code (0 success; 1 after "Error: {text}" on standard error).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "helper_host/helper_mode.h"

namespace corvane::helper {

// The run of a mode: success or the error the program reports.
Status helper_main(const std::vector<std::string>& args);

// The installation routine of --install, --uninstall and --reset (later: service installation,
// component replacement, uninstall and reset); until it is built in, an honest error.
Status install_service(HelperMode mode);

int helper_process_main(int argc, char** argv);

}  // namespace corvane::helper
