// Blocking work on the blocking pool, awaited from a task.
//
// `start_blocking` posts the job to the pool at once; the returned call can be awaited with or
// without a deadline. A job that outlives its caller's wait runs to its end; whatever it holds
// (a gate permit moved into it) is released only then, on the job's thread.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.h"

namespace corvane::client {

// The process's blocking pool: file work, system queries, child processes. Created on first use,
// never destroyed (a hung job must not hold up the process's exit).
boost::asio::thread_pool& blocking_pool();

// How an awaited blocking call ended.
template <typename T>
struct BlockingOutcome {
  std::optional<T> value;              // the job returned
  std::optional<std::string> failure;  // the job did not complete normally: its description
  bool timed_out() const { return !value && !failure; }
};

template <typename T>
class BlockingCall {
 public:
  // Awaits the job to its end (a plain function: see docs/coroutines.md).
  boost::asio::awaitable<BlockingOutcome<T>> wait() {
    return wait(std::optional<std::chrono::steady_clock::time_point>());
  }
  // Awaits the job; with a deadline, gives up at the deadline (the job runs on).
  boost::asio::awaitable<BlockingOutcome<T>> wait(
      std::optional<std::chrono::steady_clock::time_point> deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto bell = std::make_shared<Bell>(executor, 1);
    bool registered = false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->done) {
        state_->bell = bell;
        registered = true;
      }
    }
    if (registered) {
      if (deadline) {
        asio::steady_timer timer(executor, *deadline);
        co_await (bell->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      } else {
        co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
      }
    }
    std::lock_guard lock(state_->mutex);
    state_->bell = nullptr;
    BlockingOutcome<T> outcome;
    if (state_->done) {
      outcome.value = std::move(state_->value);
      outcome.failure = std::move(state_->failure);
    }
    co_return outcome;
  }

  template <typename U, typename Job, typename... Held>
  friend BlockingCall<U> start_blocking_with(Job job, Held... held);

 private:
  using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct State {
    std::mutex mutex;
    bool done = false;
    std::optional<T> value;
    std::optional<std::string> failure;
    std::shared_ptr<Bell> bell;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Starts `job` (returning T) on the blocking pool. `held` values (gate permits) are moved into
// the job and released right after it ends.
template <typename T, typename Job, typename... Held>
BlockingCall<T> start_blocking_with(Job job, Held... held) {
  BlockingCall<T> call;
  auto state = call.state_;
  boost::asio::post(blocking_pool(), [state, job = std::move(job), ... held = std::move(held)]() mutable {
    std::optional<T> value;
    std::optional<std::string> failure;
    try {
      value.emplace(job());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    (held.release(), ...);
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->value = std::move(value);
    state->failure = std::move(failure);
    if (state->bell != nullptr) state->bell->try_send(boost::system::error_code());
  });
  return call;
}

}  // namespace corvane::client
