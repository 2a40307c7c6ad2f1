/*
 * Implements an asynchronous lock with a single permit and a first-come, first-served queue. A
 * caller takes the permit at once if it is free, and otherwise queues a waiter and suspends until
 * it is granted the permit, its deadline passes or the gate closes. Releasing passes the permit
 * straight to the oldest waiter, so a newcomer cannot overtake the queue. One mutex guards all of
 * this state and is not held while a coroutine is suspended.
 */
#include "app/gate.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct Gate::Waiter {
  // Room for one message lets a ring sent before the waiter starts to receive be kept, not lost.
  explicit Waiter(const asio::any_io_executor& executor) : bell(executor, 1) {}
  // Rung (from any thread) when the waiter was granted a permit or the gate closed.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
  bool granted = false;  // under the gate's mutex
  bool closed = false;   // under the gate's mutex
};

std::shared_ptr<Gate> Gate::create() {
  // Permits call shared_from_this, which needs the gate to be owned by a shared_ptr from the
  // start.
  return std::shared_ptr<Gate>(new Gate());
}

void Gate::Permit::release() {
  // Moving the pointer out first makes a second release do nothing, and the local copy keeps the
  // gate alive during the call.
  if (auto gate = std::move(gate_)) gate->release_one();
}

std::optional<Gate::Permit> Gate::try_acquire() {
  std::lock_guard lock(mutex_);
  if (closed_ || !available_) return std::nullopt;
  available_ = false;
  return Permit(shared_from_this());
}

asio::awaitable<Gate::Acquired> Gate::acquire() {
  return wait(std::nullopt);
}

asio::awaitable<Gate::Acquired> Gate::acquire_until(std::chrono::steady_clock::time_point deadline) {
  return wait(deadline);
}

asio::awaitable<Gate::Acquired> Gate::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return Acquired{Outcome::closed, {}};
    if (available_) {
      available_ = false;
      co_return Acquired{Outcome::acquired, Permit(shared_from_this())};
    }
    waiter = std::make_shared<Waiter>(executor);
    waiters_.push_back(waiter);
  }
  if (deadline) {
    asio::steady_timer timer(executor, *deadline);
    // With as_tuple, errors arrive as values, so whichever operation completes first ends the wait
    // and the other is cancelled.
    co_await (waiter->bell.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  } else {
    co_await waiter->bell.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  // The grant is decided under the mutex, so it is checked first: a permit handed over at the
  // moment the deadline passed still counts.
  std::lock_guard lock(mutex_);
  if (waiter->granted) co_return Acquired{Outcome::acquired, Permit(shared_from_this())};
  // A waiter that gives up must leave the queue, or a later release would grant the permit to
  // nobody.
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
  if (waiter->closed || closed_) co_return Acquired{Outcome::closed, {}};
  co_return Acquired{deadline ? Outcome::timed_out : Outcome::closed, {}};
}

void Gate::release_one() {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() && !closed_) {
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    // available_ stays false during the handover, so try_acquire cannot slip in between.
    next->granted = true;
    next->bell.try_send(boost::system::error_code());
    return;
  }
  available_ = true;
}

void Gate::close() {
  std::lock_guard lock(mutex_);
  // A permit already held is not revoked. Its later release marks the gate available, but closed_
  // is checked first, so nobody can acquire it again.
  closed_ = true;
  for (auto& waiter : waiters_) {
    waiter->closed = true;
    waiter->bell.try_send(boost::system::error_code());
  }
  waiters_.clear();
}

bool Gate::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool Gate::is_held() const {
  std::lock_guard lock(mutex_);
  return !available_;
}

}  // namespace corvane::client
