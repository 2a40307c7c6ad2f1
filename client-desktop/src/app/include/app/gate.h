// A one-permit asynchronous gate: tasks wait for it in arrival order, a permit is an owned
// token that frees the gate when dropped (it may be moved into a blocking job, which then holds
// the gate until the job ends), and a gate can be tried without waiting. A closed gate refuses
// every later attempt at once. Waiting suspends the task, never a thread; permits may be dropped
// on any thread.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace corvane::client {

class Gate : public std::enable_shared_from_this<Gate> {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::move(other.gate_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    bool held() const { return gate_ != nullptr; }
    void release();

   private:
    friend class Gate;
    explicit Permit(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<Gate> gate_;
  };

  enum class Outcome { acquired, timed_out, closed };

  struct Acquired {
    Outcome outcome = Outcome::closed;
    Permit permit;  // held only for Outcome::acquired
  };

  static std::shared_ptr<Gate> create();

  // A permit when the gate is free now, else nothing (also when closed).
  std::optional<Permit> try_acquire();
  // Waits without limit. Outcome closed when the gate is (or becomes) closed, or when the
  // waiting task is cancelled.
  boost::asio::awaitable<Acquired> acquire();
  // Waits until `deadline`. A permit granted at the same moment as the deadline still wins.
  boost::asio::awaitable<Acquired> acquire_until(std::chrono::steady_clock::time_point deadline);

  void close();
  bool is_closed() const;
  // Whether a permit is out (an operation of this kind is running).
  bool is_held() const;

  struct Waiter;

 private:
  Gate() = default;
  boost::asio::awaitable<Acquired> wait(std::optional<std::chrono::steady_clock::time_point> deadline);
  void release_one();

  mutable std::mutex mutex_;
  bool available_ = true;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace corvane::client
