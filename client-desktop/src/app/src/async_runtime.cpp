#include "app/async_runtime.h"

namespace corvane::client {
namespace {
constexpr std::size_t kRuntimeThreads = 4;
}  // namespace

AsyncRuntime::AsyncRuntime(std::size_t threads) : work_(boost::asio::make_work_guard(io_)) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

AsyncRuntime::~AsyncRuntime() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

AsyncRuntime& shared_runtime() {
  // Never destroyed: tasks may still run while the process ends.
  static auto* runtime = new AsyncRuntime(kRuntimeThreads);
  return *runtime;
}

}  // namespace corvane::client
