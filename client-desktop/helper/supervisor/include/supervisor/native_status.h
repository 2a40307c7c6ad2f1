// Asking the tunnel program over its event pipe whether it reports a usable identity (the native
// status probe), and the two background samples the status snapshot starts: the native status
// sample and the DNS health sample of the tunnel's own DNS server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "supervisor/ziti_supervisor.h"

namespace corvane::helper {

struct NativeProbeOutcome {
  std::vector<std::string> failures;  // empty on success, one text on failure
  std::uint64_t successes = 0;        // 1 on success
};

// Reads the first line the event pipe sends and looks for a usable identity in it, within the
// probe limit (3 s). Only a pipe served by `tracked_pid` or the managed tunnel program counts.
boost::asio::awaitable<NativeProbeOutcome> probe_native_status(std::optional<std::uint32_t> tracked_pid,
                                                               const WatchTimings& timings);

// The two samples; the snapshot has set the in-flight flag and raised the generation given.
boost::asio::awaitable<void> run_native_status_sample(std::shared_ptr<ZitiSupervisor> supervisor,
                                                      std::optional<std::uint32_t> pid, Generation lifecycle,
                                                      Generation sample_generation);
boost::asio::awaitable<void> run_dns_health_sample(std::shared_ptr<ZitiSupervisor> supervisor,
                                                   std::string server, std::optional<std::uint32_t> pid,
                                                   Generation lifecycle, Generation probe_generation);

// Whole Unix seconds of the system clock (0 before 1970).
UnixSeconds unix_now();

}  // namespace corvane::helper
