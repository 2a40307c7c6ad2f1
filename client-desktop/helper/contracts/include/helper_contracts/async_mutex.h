// An asynchronous lock with one holder and waiters served in arrival order, for the helper's
// io_context. `lock()` waits without limit, `lock_for()` at most the given time, `try_lock()`
// not at all. The tunnel supervisor's lifecycle lock is one, and so is every one-at-a-time gate
// whose holder may be blocking work that outlives its caller (the holder keeps the guard until
// its work really ends).
//
// Threading: waits run on the helper's single io_context thread; a guard may be released on any
// thread (the hand-over to the next waiter is posted to that waiter's executor). The mutex must
// outlive its guards and its waiters.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace corvane::helper {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Releases the lock early (idempotent).
    void unlock() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The lock when it is free at once (and nobody waits), else nothing.
  std::optional<Guard> try_lock();
  // Waits until the lock is this caller's.
  boost::asio::awaitable<Guard> lock();
  // Waits at most `timeout`; nothing when it passed first.
  boost::asio::awaitable<std::optional<Guard>> lock_for(std::chrono::nanoseconds timeout);

  bool is_locked() const;

  struct Waiter;

 private:
  void release();
  void abandon(const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A fixed number of permits taken without waiting (the supervisor's start queue, the pipe
// listener's client slots). A permit returns its slot when it is destroyed, also after the
// counter itself has gone.
class PermitCounter {
 public:
  class Permit {
   public:
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        slots_ = std::move(other.slots_);
        mutex_ = std::move(other.mutex_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

   private:
    friend class PermitCounter;
    explicit Permit(std::shared_ptr<std::size_t> counter, std::shared_ptr<std::mutex> mutex)
        : slots_(std::move(counter)), mutex_(std::move(mutex)) {}
    void release();
    std::shared_ptr<std::size_t> slots_;
    std::shared_ptr<std::mutex> mutex_;
  };

  explicit PermitCounter(std::size_t permits)
      : free_(std::make_shared<std::size_t>(permits)), mutex_(std::make_shared<std::mutex>()) {}

  // A permit when one is free, else nothing.
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  std::shared_ptr<std::size_t> free_;
  std::shared_ptr<std::mutex> mutex_;
};

}  // namespace corvane::helper
