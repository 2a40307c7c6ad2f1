/*
 * Runs an operation and repeats it after each delay of a schedule while it fails with a listed
 * system code, waiting through a process-wide hook if one is set.
 */
#include "platform/retry.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace corvane::platform {

namespace {

std::mutex& sleeper_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::chrono::milliseconds)>& sleeper() {
  static std::function<void(std::chrono::milliseconds)> s;
  return s;
}

void wait_before_retry(std::chrono::milliseconds delay) {
  std::function<void(std::chrono::milliseconds)> hook;
  {
    std::lock_guard lock(sleeper_mutex());
    // Copied so that the hook runs with the mutex free: a hook that calls
    // set_retry_sleep_for_testing would otherwise deadlock.
    hook = sleeper();
  }
  if (hook) {
    hook(delay);
  } else {
    std::this_thread::sleep_for(delay);
  }
}

}  // namespace

bool RetrySchedule::retries(const Error& error) const {
  const auto code = error.os_code();
  // An error without a system code is not retried.
  return code && std::find(retry_on.begin(), retry_on.end(), *code) != retry_on.end();
}

// Two delays mean at most three attempts, and no delays mean one. The last attempt's result is
// returned as it is.
Status retry_os_operation(const RetrySchedule& schedule, const std::function<Status()>& attempt) {
  Status result = attempt();
  for (const auto delay : schedule.delays) {
    if (result.ok() || !schedule.retries(result.error())) return result;
    wait_before_retry(delay);
    result = attempt();
  }
  return result;
}

void set_retry_sleep_for_testing(std::function<void(std::chrono::milliseconds)> hook) {
  std::lock_guard lock(sleeper_mutex());
  sleeper() = std::move(hook);
}

}  // namespace corvane::platform
