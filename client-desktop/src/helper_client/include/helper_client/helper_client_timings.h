// The durations of the helper client, in one record so that tests can shorten them. Production
// code reads them through helper_client_timings(); the values below are the product's.
#pragma once

#include <chrono>

namespace corvane::client {

struct HelperClientTimings {
  using ms = std::chrono::milliseconds;
  // Pipe exchange.
  ms connect_window{3000};
  ms connect_retry_interval{50};
  ms write_limit{2000};
  ms idempotent_limit{4000};
  ms default_limit{40000};
  ms idempotent_retry_delay{75};
  // Requests.
  ms start_limit{120000};
  ms start_recovery_window{45000};
  ms start_recovery_poll{250};
  ms identity_reset_limit{12000};
  // Service control.
  ms inspection_budget{5000};
  ms inspection_first_backoff{100};
  ms inspection_second_backoff{250};
  ms service_gate_wait{2000};
  ms service_read_timeout{2000};
  ms stop_wait{30000};
  ms start_wait{45000};
  ms service_poll{200};
  ms status_failure_window{2000};
  ms service_operation_gate_wait{1000};
  ms service_operation_timeout{90000};
  // Ownership and termination.
  ms presence_probe_deadline{7000};
  ms standalone_gate_wait{2000};
  ms standalone_read_timeout{2000};
  ms termination_exit_wait{5000};
  ms termination_gate_wait{250};
  ms termination_timeout{8000};
  ms termination_pause{500};
  // State clean-up.
  ms cleanup_gate_wait{250};
  ms cleanup_timeout{3000};
  // Components.
  ms version_probe_deadline{45000};
  ms discovery_gate_wait{250};
  ms discovery_timeout{2000};
  ms file_version_gate_wait{5000};
  ms file_version_timeout{30000};
  // Ensure-running.
  ms ensure_termination_gate_wait{8000};
  ms ensure_cleanup_gate_wait{3000};
  ms readiness_budget{15000};
  ms readiness_pause{200};
  ms readiness_status_limit{500};
  ms standalone_check_limit{2000};
  ms retire_shutdown_limit{2000};
  ms shutdown_pause{500};
  ms first_release_wait{2000};
  ms second_release_wait{3000};
  ms release_poll{100};
  ms helper_pid_gate_wait{250};
  ms helper_pid_timeout{2000};
  // Elevated runs.
  ms elevated_run_limit{190000};
  ms elevated_script_wait{180000};
  ms elevated_script_stop_wait{5000};
  // Install and uninstall.
  ms daemon_wait{15000};
  ms daemon_poll_pause{200};
  ms daemon_status_limit{500};
  ms uninstall_cleanup_budget{20000};
  ms uninstall_command_limit{5000};
  ms uninstall_round_pause{500};
};

// The current durations (a copy).
HelperClientTimings helper_client_timings();

// Tests only: replaces the durations until the returned guard ends.
class ScopedHelperClientTimings {
 public:
  explicit ScopedHelperClientTimings(const HelperClientTimings& timings);
  ~ScopedHelperClientTimings();
  ScopedHelperClientTimings(const ScopedHelperClientTimings&) = delete;
  ScopedHelperClientTimings& operator=(const ScopedHelperClientTimings&) = delete;

 private:
  HelperClientTimings previous_;
};

}  // namespace corvane::client
