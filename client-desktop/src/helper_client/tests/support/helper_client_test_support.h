// Tests only: running the helper client's asynchronous operations from a test, and short
// durations for them.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "helper_client/helper_client_timings.h"

namespace corvane::client::testing {

// An io_context run by one thread for the test's lifetime.
class TestRuntime {
 public:
  TestRuntime() {
    for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
  }
  ~TestRuntime() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    // Shared: set_value may still be running when the waiting thread wakes up.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        io_,
        [](boost::asio::awaitable<T> op, std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
          p->set_value(co_await std::move(op));
        }(std::move(operation), promise),
        boost::asio::detached);
    return future.get();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread threads_[1];
};

// Product durations scaled down so that every bounded wait ends within a test's patience.
inline HelperClientTimings short_timings() {
  using namespace std::chrono_literals;
  HelperClientTimings t;
  t.connect_window = 300ms;
  t.write_limit = 500ms;
  t.idempotent_limit = 400ms;
  t.default_limit = 800ms;
  t.start_limit = 800ms;
  t.start_recovery_window = 1500ms;
  t.start_recovery_poll = 50ms;
  t.stop_wait = 8000ms;
  t.start_wait = 8000ms;
  t.service_poll = 50ms;
  t.presence_probe_deadline = 7000ms;
  t.termination_exit_wait = 2000ms;
  t.termination_pause = 50ms;
  t.ensure_termination_gate_wait = 500ms;
  t.ensure_cleanup_gate_wait = 500ms;
  t.readiness_budget = 3000ms;
  t.readiness_pause = 50ms;
  t.standalone_check_limit = 300ms;
  t.retire_shutdown_limit = 300ms;
  t.shutdown_pause = 50ms;
  t.first_release_wait = 300ms;
  t.second_release_wait = 300ms;
  t.release_poll = 50ms;
  t.elevated_run_limit = 20000ms;
  t.elevated_script_wait = 15000ms;
  t.daemon_wait = 3000ms;
  t.uninstall_cleanup_budget = 1000ms;
  t.uninstall_command_limit = 500ms;
  t.uninstall_round_pause = 50ms;
  return t;
}

}  // namespace corvane::client::testing
