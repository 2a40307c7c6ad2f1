/*
 * Provides a mutex for coroutines, which suspends the waiter instead of blocking its thread, and a
 * counter of permits that never waits. A waiter queues with its own timer and sleeps on it; a
 * release marks the front waiter as granted and cancels that timer to wake it. The lock stays
 * marked as held during this hand-over, so no newcomer can slip in between. The inner mutex guards
 * the queue and the flags and is not held across a suspension.
 */
#include "helper_contracts/async_mutex.h"

#include <algorithm>
#include <functional>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::helper {

namespace asio = boost::asio;

struct AsyncMutex::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool granted = false;   // the lock was handed to this waiter
  bool consumed = false;  // the waiter has taken the hand-over (or given up)
};

namespace {

// Gives up a waiter whose wait ends without taking the lock: on time-out, and when the waiting
// coroutine is destroyed (the io_context shuts down).
struct WaiterScope {
  AsyncMutex* mutex;
  std::shared_ptr<AsyncMutex::Waiter> waiter;
  std::function<void(const std::shared_ptr<AsyncMutex::Waiter>&)> abandon;
  ~WaiterScope() {
    if (!waiter->consumed) abandon(waiter);
  }
};

}  // namespace

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

// Waits in rounds of 365 days, and joins the queue again at the back should a round ever run out.
asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  for (;;) {
    auto guard = co_await lock_for(std::chrono::hours(24 * 365));
    if (guard) co_return std::move(*guard);
  }
}

asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_for(std::chrono::nanoseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      waiter->consumed = true;
      co_return Guard(this);
    }
    // The deadline is set before the waiter becomes visible in the queue, so a release cannot
    // cancel the timer first and have its wake-up lost to a later expiry change.
    waiter->timer.expires_after(timeout);
    waiters_.push_back(waiter);
  }
  WaiterScope scope{this, waiter, [this](const std::shared_ptr<Waiter>& w) { abandon(w); }};
  boost::system::error_code ignored;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::lock_guard lock(mutex_);
  waiter->consumed = true;
  // The flag decides, not the timer's error code: a waiter granted the lock just as its time ran
  // out still owns it and must return a guard.
  if (waiter->granted) co_return Guard(this);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
  co_return std::nullopt;
}

void AsyncMutex::abandon(const std::shared_ptr<Waiter>& waiter) {
  bool pass_on = false;
  {
    std::lock_guard lock(mutex_);
    waiter->consumed = true;
    // The lock was already handed to a waiter that will not run again. It has to move on, or the
    // mutex would stay locked for good.
    if (waiter->granted) {
      pass_on = true;
    } else {
      waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
    }
  }
  if (pass_on) release();
}

void AsyncMutex::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;  // the lock passes straight to the next waiter
  }
  // The cancel is posted to the waiter's executor rather than called here, and the captured
  // pointer keeps the timer alive until it runs.
  asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

void PermitCounter::Permit::release() {
  // An empty pointer means the permit was already given back, so a second release does not raise
  // the count again.
  if (!slots_) return;
  std::lock_guard lock(*mutex_);
  ++*slots_;
  slots_.reset();
}

std::optional<PermitCounter::Permit> PermitCounter::try_acquire() {
  std::lock_guard lock(*mutex_);
  if (*free_ == 0) return std::nullopt;
  --*free_;
  return Permit(free_, mutex_);
}

std::size_t PermitCounter::available() const {
  std::lock_guard lock(*mutex_);
  return *free_;
}

}  // namespace corvane::helper
