/*
 * Hands out copies of one shared set of time limits under a mutex; a scoped object swaps in
 * another set and restores the previous one when destroyed, so nested scopes must end in reverse
 * order.
 */
#include "helper_client/helper_client_timings.h"

#include <mutex>

namespace corvane::client {
namespace {

std::mutex& timings_mutex() {
  static std::mutex mutex;
  return mutex;
}

HelperClientTimings& current() {
  static HelperClientTimings timings;
  return timings;
}

}  // namespace

HelperClientTimings helper_client_timings() {
  std::lock_guard lock(timings_mutex());
  return current();
}

ScopedHelperClientTimings::ScopedHelperClientTimings(const HelperClientTimings& timings) {
  std::lock_guard lock(timings_mutex());
  previous_ = current();
  current() = timings;
}

ScopedHelperClientTimings::~ScopedHelperClientTimings() {
  std::lock_guard lock(timings_mutex());
  current() = previous_;
}

}  // namespace corvane::client
