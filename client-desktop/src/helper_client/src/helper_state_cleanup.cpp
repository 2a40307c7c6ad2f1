/*
 * Deletes the two state files of the helper, its pid file and its status file. The blocking
 * function tries both files, with short retries while another process holds one, and joins the
 * failures into one error. The coroutine runs it on a worker behind a process-wide gate, so
 * cleanups do not overlap, and limits both the wait for the gate and the wait for the result.
 */
#include "helper_client/helper_state_cleanup.h"

#include <array>
#include <chrono>

#include "app/blocking.h"
#include "helper_client/helper_client_timings.h"
#include "helper_client/helper_ownership.h"
#include "helper_contracts/helper_paths.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/retry.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// At most five deletion attempts, 375 ms of waiting.
platform::RetrySchedule delete_retry_schedule() {
  return {{25ms, 50ms, 100ms, 200ms},
          {platform::os_error::kSharingViolation, platform::os_error::kLockViolation}};
}

bool not_found(const Error& error) {
  return error.is_os(platform::os_error::kFileNotFound) || error.is_os(platform::os_error::kPathNotFound);
}

}  // namespace

Status remove_helper_state_files() {
  const std::array<std::filesystem::path, 2> paths = {
      helper_pid_file_path(), helper::helper_data_dir() / std::string(helper::kStatusFileName)};
  const platform::RetrySchedule schedule = delete_retry_schedule();
  std::string records;
  for (const auto& path : paths) {
    Status removed = platform::retry_os_operation(schedule, [&path] { return platform::remove_file(path); });
    // A file that is not there is as good as deleted. A failure on the first file does not keep
    // the second from being tried.
    if (removed || not_found(removed.error())) continue;
    if (!records.empty()) records += "; ";
    records += path.string() + ": " + removed.error().message();
  }
  if (records.empty()) return {};
  return Error("Failed to remove helper state files: " + records);
}

// Every caller gets the same gate, created on first use, so code elsewhere can wait for or hold
// off a cleanup through it.
std::shared_ptr<Gate> helper_state_cleanup_gate() {
  static const std::shared_ptr<Gate> gate = Gate::create();
  return gate;
}

asio::awaitable<Status> cleanup_helper_state_gated() {
  const auto timings = helper_client_timings();
  auto acquired =
      co_await helper_state_cleanup_gate()->acquire_until(Clock::now() + timings.cleanup_gate_wait);
  if (acquired.outcome == Gate::Outcome::timed_out) {
    co_return Error("Windows helper state cleanup is still busy from an earlier request");
  }
  if (acquired.outcome == Gate::Outcome::closed)
    co_return Error("Windows helper state cleanup gate is unavailable");
  // The permit stays with the deletion, so after a timeout a later request waits for the earlier
  // one to finish.
  auto call =
      start_blocking_with<Status>([] { return remove_helper_state_files(); }, std::move(acquired.permit));
  auto outcome = co_await call.wait(Clock::now() + timings.cleanup_timeout);
  if (outcome.value) co_return std::move(*outcome.value);
  if (outcome.failure) co_return Error("Windows helper state cleanup task failed: " + *outcome.failure);
  co_return Error("Windows helper state cleanup timed out after " +
                  std::to_string(timings.cleanup_timeout.count()) + "ms; completion is uncertain");
}

}  // namespace corvane::client
