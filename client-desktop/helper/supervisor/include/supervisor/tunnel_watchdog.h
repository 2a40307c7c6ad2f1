// The watchdog of one tunnel process: waits for it to end, records how, and while the tunnel is
// still wanted starts it again after a growing, jittered back-off (1, 2, 5, 10, then 30 s, each
// plus up to a quarter). A missing identity ends automatic restarts until the next explicit
// start. The health monitor shares the back-off and the identity rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "supervisor/ziti_supervisor.h"

namespace corvane::helper {

// The delay before restart number `index` + 1 (`index` = `restarts` before its increment):
// base + (now_ns XOR (helper pid << 32 | index)) mod (base / 4 | 1).
std::chrono::milliseconds restart_backoff_delay(std::uint32_t index);
// The same, scaled by the timings' back-off factor.
std::chrono::milliseconds restart_backoff_delay(std::uint32_t index, const WatchTimings& timings);

// Under the state lock: when `error` begins with "ziti identity not found at ", records it as
// `last_error`, clears `desired_running` and `start_request` and returns true.
bool record_identity_missing(SupervisorState& state, const std::string& error);

void spawn_tunnel_watchdog(std::shared_ptr<ZitiSupervisor> supervisor);

}  // namespace corvane::helper
