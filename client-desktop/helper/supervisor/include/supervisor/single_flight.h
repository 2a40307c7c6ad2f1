// Timed single-flight gates: process-wide one-permit gates with a bounded wait for the permit and
// a bounded wait for the blocking work. The permit moves into the work and is given back only
// when the work really ends, also after its caller stopped waiting, so a late job makes the next
// caller wait for the permit and fail as busy instead of piling up blocking jobs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/result.h"
#include "helper_contracts/async_mutex.h"
#include "helper_contracts/blocking_work.h"

namespace corvane::helper {

struct SingleFlightTexts {
  std::string busy;       // no permit in time
  std::string timed_out;  // the work did not end in time
  std::string failed;     // prefix of the work's abnormal end, followed by its cause
};

// The standard texts: "Windows <label> is still busy from an earlier request", "Windows <label>
// timed out after <ms>ms; completion is uncertain", "Windows <label> worker failed: ".
inline SingleFlightTexts single_flight_texts(std::string_view label, std::chrono::milliseconds work_limit) {
  return {fmt::format("Windows {} is still busy from an earlier request", label),
          fmt::format("Windows {} timed out after {}ms; completion is uncertain", label, work_limit.count()),
          fmt::format("Windows {} worker failed: ", label)};
}

// Runs `job` (returning a Status) behind `gate`. The job's own error passes unchanged.
template <typename F>
boost::asio::awaitable<Status> run_single_flight(boost::asio::thread_pool& pool, AsyncMutex& gate,
                                                 std::chrono::milliseconds permit_wait,
                                                 std::chrono::milliseconds work_limit,
                                                 SingleFlightTexts texts, F job) {
  auto guard = co_await gate.lock_for(permit_wait);
  if (!guard) co_return Error(texts.busy);
  auto permit = std::make_shared<AsyncMutex::Guard>(std::move(*guard));
  auto work = [permit, job = std::move(job)]() mutable -> Status {
    struct Release {
      std::shared_ptr<AsyncMutex::Guard> permit;
      ~Release() { permit->unlock(); }
    } release{permit};
    return job();
  };
  auto outcome = co_await run_blocking(pool, std::move(work), work_limit);
  if (outcome.kind == BlockingOutcome<Status>::Kind::timed_out) co_return Error(texts.timed_out);
  if (outcome.kind == BlockingOutcome<Status>::Kind::task_failed)
    co_return Error(texts.failed + outcome.failure);
  co_return std::move(*outcome.value);
}

}  // namespace corvane::helper
