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
#include "platform/testing/eventually.h"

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

// short_timings() with every bound on something that is bound to happen (an answer, a start, a
// stop, a released pipe) far beyond a loaded machine's pace; waits that a test runs out on
// purpose keep their short values or are set by the test. The connection window stays short: it
// ends only when no one serves the pipe.
inline HelperClientTimings patient_timings() {
  using platform::testing::kEventWait;
  HelperClientTimings t = short_timings();
  for (auto* bound : {&t.write_limit,
                      &t.idempotent_limit,
                      &t.default_limit,
                      &t.start_limit,
                      &t.inspection_budget,
                      &t.service_gate_wait,
                      &t.service_read_timeout,
                      &t.stop_wait,
                      &t.start_wait,
                      &t.service_operation_gate_wait,
                      &t.service_operation_timeout,
                      &t.presence_probe_deadline,
                      &t.standalone_gate_wait,
                      &t.standalone_read_timeout,
                      &t.termination_exit_wait,
                      &t.termination_gate_wait,
                      &t.termination_timeout,
                      &t.cleanup_gate_wait,
                      &t.cleanup_timeout,
                      &t.version_probe_deadline,
                      &t.discovery_gate_wait,
                      &t.discovery_timeout,
                      &t.file_version_gate_wait,
                      &t.file_version_timeout,
                      &t.ensure_termination_gate_wait,
                      &t.ensure_cleanup_gate_wait,
                      &t.readiness_budget,
                      &t.readiness_status_limit,
                      &t.standalone_check_limit,
                      &t.retire_shutdown_limit,
                      &t.first_release_wait,
                      &t.second_release_wait,
                      &t.helper_pid_gate_wait,
                      &t.helper_pid_timeout,
                      &t.elevated_script_wait,
                      &t.daemon_wait,
                      &t.daemon_status_limit,
                      &t.uninstall_cleanup_budget,
                      &t.uninstall_command_limit})
    *bound = kEventWait;
  t.elevated_run_limit = kEventWait + std::chrono::seconds(10);  // beyond the script's own wait
  return t;
}

}  // namespace corvane::client::testing
