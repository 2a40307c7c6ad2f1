// The bridge's program entry: the descriptor path in the desktop client's data folder, the
// session request on a current-thread runtime, the choice of the cvcli executable, and cvcli
// started as "mcp serve" on the bridge's own standard handles with the link environment.
#pragma once

#include <string_view>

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

}  // namespace corvane::bridge
