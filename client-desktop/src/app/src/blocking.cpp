#include "app/blocking.h"

namespace corvane::client {

namespace {
// Hung jobs each keep a thread until they end; single-flight gates keep that to one per kind.
constexpr std::size_t kBlockingThreads = 32;
}  // namespace

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(kBlockingThreads);
  return *pool;
}

}  // namespace corvane::client
