// The durations of the tasks that watch a running tunnel program. The defaults are the
// product's; tests shorten them.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace corvane::helper {

using std::chrono::milliseconds;

struct WatchTimings {
  // Event subscriber.
  milliseconds event_connect_window{60000};
  milliseconds event_connect_retry{250};

  // Native status probe.
  milliseconds native_probe_limit{3000};
  milliseconds native_probe_retry{250};

  // DNS health sample.
  milliseconds dns_probe_gate_wait{100};
  milliseconds dns_probe_limit{2000};

  // Log tailer.
  milliseconds log_discovery_timeout{60000};
  milliseconds log_discovery_retry{200};
  milliseconds log_catch_up_limit{60000};
  milliseconds log_file_operation_limit{2000};
  milliseconds log_cycle_pause{250};
  // With nothing changing in the log folder, the log is looked at again after this long.
  milliseconds log_idle_recheck{10000};
  // Catch-up ignores lines stamped this long before the tailer started.
  milliseconds log_start_slack{2000};

  // Watchdog: scales the restart back-off (1000 = the delays as scheduled); tests make it small.
  std::uint32_t backoff_per_mille = 1000;

  // Health monitor.
  milliseconds health_pause{5000};
  std::chrono::seconds health_gap{21};
  std::chrono::seconds stable_reset{300};
  std::chrono::seconds failure_dead{10};
  std::chrono::seconds failure_after_healthy{30};
  std::chrono::seconds failure_never_healthy{165};
  milliseconds restart_pause{300};
  std::chrono::seconds dns_verification_min_age{5};
  std::chrono::seconds dns_verification_min_age_completed{60};
};

// Sends one probe query to a tunnel DNS server ("100.64.10.2"); true when it answered in time.
// Blocking.
using DnsServerProbe = std::function<bool(std::string_view server)>;

}  // namespace corvane::helper
