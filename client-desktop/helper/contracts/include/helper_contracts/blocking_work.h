// Blocking work (file checks, clean-ups, counter queries, child programs) runs on the helper's
// blocking pool, never on the io_context thread. `run_blocking` hands a job to the pool and
// waits for it on the caller's executor, optionally at most `timeout`. A job whose wait has run
// out keeps running to its end (it holds what it captured, gates included); its result is
// dropped. An exception that leaves the job is reported as the task failure with its text
// (replaced whole when it holds a sensitive marker).
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/redaction.h"

namespace corvane::helper {

// The helper's two execution contexts: the io_context that runs every asynchronous task (one
// thread) and the pool for blocking work.
struct HelperRuntime {
  boost::asio::any_io_executor io;
  boost::asio::thread_pool* blocking = nullptr;
};

template <typename R>
struct BlockingOutcome {
  enum class Kind { done, task_failed, timed_out };
  Kind kind = Kind::timed_out;
  std::optional<R> value;  // set when done
  std::string failure;     // the exception's text when the task failed

  bool done() const { return kind == Kind::done; }
};

template <typename F>
boost::asio::awaitable<BlockingOutcome<std::invoke_result_t<F&>>> run_blocking(
    boost::asio::thread_pool& pool, F job, std::optional<std::chrono::nanoseconds> timeout) {
  using R = std::invoke_result_t<F&>;
  struct Shared {
    explicit Shared(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    BlockingOutcome<R> outcome;
    bool finished = false;
  };
  auto executor = co_await boost::asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(executor);
  shared->timer.expires_after(timeout.value_or(std::chrono::hours(24 * 365 * 10)));
  boost::asio::post(pool, [shared, executor, job = std::move(job)]() mutable {
    BlockingOutcome<R> outcome;
    try {
      outcome.value.emplace(job());
      outcome.kind = BlockingOutcome<R>::Kind::done;
    } catch (const std::exception& e) {
      outcome.kind = BlockingOutcome<R>::Kind::task_failed;
      outcome.failure = redact_sensitive_line(e.what());
    } catch (...) {
      outcome.kind = BlockingOutcome<R>::Kind::task_failed;
      outcome.failure = "unknown failure";
    }
    boost::asio::post(executor, [shared, outcome = std::move(outcome)]() mutable {
      shared->outcome = std::move(outcome);
      shared->finished = true;
      shared->timer.cancel();
    });
  });
  for (;;) {
    boost::system::error_code ec;
    co_await shared->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (shared->finished) co_return std::move(shared->outcome);
    if (!ec) co_return BlockingOutcome<R>{};  // the wait ran out
  }
}

// Without a time-out (a plain function: see docs/coroutines.md).
template <typename F>
boost::asio::awaitable<BlockingOutcome<std::invoke_result_t<F&>>> run_blocking(boost::asio::thread_pool& pool,
                                                                               F job) {
  return run_blocking(pool, std::move(job), std::optional<std::chrono::nanoseconds>());
}

}  // namespace corvane::helper
