// The shared asynchronous runtime of the desktop client: one io_context run by a small pool of
// worker threads. Commands and background tasks run here as coroutines; blocking work goes to
// the blocking pool (app/blocking.h).
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane::client {

class AsyncRuntime {
 public:
  explicit AsyncRuntime(std::size_t threads);
  ~AsyncRuntime();  // stops the workers and joins them
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The process's runtime, started on first use with kRuntimeThreads workers.
AsyncRuntime& shared_runtime();

}  // namespace corvane::client
