// The elevated --uninstall and --reset runs (the same steps and messages): the service
// "CorvaneVPNHelper" is stopped and deleted, no other helper process and none of the helper's own
// tunnel processes survive (tunnel processes of other programs are left running), the network
// state the helper may have left is cleaned, and the helper's machine-wide files are deleted.
// The files are deleted only through folders opened without following a link and owned by the
// system account or the Administrators group; a folder or entry that is not is left as it is and
// named on standard output ("Left ..."), and a refused helper folder skips the network clean-up,
// whose resolver journal lies in it.
#pragma once

#include <chrono>
#include <functional>

#include "base/result.h"

namespace corvane::helper {

struct UninstallTimings {
  std::chrono::milliseconds stop_poll{500};
  int stop_polls = 20;
  std::chrono::milliseconds residual_poll{250};
  int residual_passes = 20;
};

// The helper's start-time network recovery (name-resolution rules from the resolver journal,
// orphaned tunnel processes, stale tunnel network state).
using NetworkRecovery = std::function<Status()>;

// Errors: "Failed to connect to Service Manager: {e}", "Failed to open service: {e}", "Failed to
// delete service: {e}", the process check's error, "Uninstall could not terminate all privileged
// processes (helper_alive={b}, ziti_edge_tunnel_alive={b})", "Uninstall network cleanup failed: {e}".
Status uninstall_helper_service(const NetworkRecovery& network_recovery,
                                const UninstallTimings& timings = {});

}  // namespace corvane::helper
