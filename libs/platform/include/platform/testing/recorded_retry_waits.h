// Tests only: records the waits between retries (retry.h) instead of sleeping, for one scope.
#pragma once

#include <chrono>
#include <vector>

#include "platform/retry.h"

namespace corvane::platform::testing {

class RecordedRetryWaits {
 public:
  RecordedRetryWaits() {
    set_retry_sleep_for_testing([this](std::chrono::milliseconds d) { waits.push_back(d); });
  }
  RecordedRetryWaits(const RecordedRetryWaits&) = delete;
  RecordedRetryWaits& operator=(const RecordedRetryWaits&) = delete;
  ~RecordedRetryWaits() { set_retry_sleep_for_testing({}); }

  std::vector<std::chrono::milliseconds> waits;
};

}  // namespace corvane::platform::testing
