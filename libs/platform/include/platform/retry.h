// Retrying operations that another process may block for a moment (a file held open, a
// locked range). A schedule lists the waits before each retry and the Windows error numbers
// worth retrying; any other error, or the failure after the last wait, is final.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <vector>

#include "base/result.h"

namespace corvane::platform {

struct RetrySchedule {
  std::vector<std::chrono::milliseconds> delays{};  // wait before retry 1, 2, ...
  std::vector<int> retry_on{};                      // Windows error numbers worth a retry

  bool retries(const Error& error) const;
};

// Runs `attempt`; while it fails with a retryable error and waits remain, waits and runs it
// again. Returns the first success or the last error.
Status retry_os_operation(const RetrySchedule& schedule, const std::function<Status()>& attempt);

// Test hook: replaces the real sleep between attempts (e.g. to record the waits). An empty
// function restores the real sleep.
void set_retry_sleep_for_testing(std::function<void(std::chrono::milliseconds)> sleeper);

}  // namespace corvane::platform
