// The bridge's program entry: the descriptor path in the desktop client's data folder, the
// session request on a current-thread runtime, the choice of the cvcli executable, and cvcli
// started as "mcp serve" on the bridge's own standard handles with the link environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/session_request.h"

namespace corvane::bridge {

inline constexpr std::string_view kCvcliPathVariable = "CORVANE_CVCLI_PATH";
// The managed cvcli beside the bridge, under the platform's program name ("cvcli.exe" on
// Windows).
inline constexpr std::string_view kManagedCvcliStem = "cvcli";

struct LauncherOptions {
  SessionRequestTimings timings{};
};

// Runs the bridge and returns the process's exit code: cvcli's own (as the platform reports it)
// once started, 1 after a failure of the bridge, which is written to standard error as
// "corvane-link-mcp: {text}". Command-line arguments are not read.
int launcher_main(const LauncherOptions& options = {});

// The bridge's command line before it asks the broker: "-h"/"--help" and "-V"/"--version" are
// answered on standard output (exit code 0) and any other flag is refused with the usage on
// standard error (exit code 2); other arguments are ignored. Nothing when the bridge is to run.
// `args` holds the program's path first.
std::optional<int> answer_command_line(const std::vector<std::string>& args);
std::string launcher_usage();

}  // namespace corvane::bridge
