// The health monitor: while the tunnel is wanted, one task samples it every few seconds (process
// alive, name-resolution rules installed, native session usable, system name resolution
// verified), keeps a failure window and a health window, resets the restart back-off after a
// long healthy stretch, restarts a tunnel whose failure window reached its threshold and starts
// the periodic system DNS verification.
#pragma once

#include <memory>

#include "supervisor/ziti_supervisor.h"

namespace corvane::helper {

// Starts the monitor unless one runs (`health_monitor_count` 0 → 1).
void spawn_health_monitor(std::shared_ptr<ZitiSupervisor> supervisor);

}  // namespace corvane::helper
