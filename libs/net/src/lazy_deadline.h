// A deadline that is cheap to move later: it moves on with every request, write or wait, and
// arming a timer (a system call whenever it becomes the earliest) each time would cost more than
// the work it bounds. Moving the deadline later only notes the time; the timer, armed at an earlier
// time, fires early and waits again for the rest. The timer is armed anew only when the deadline
// moves earlier than it, or after it fired early.
//
// Used on one serial executor (the one given); the expiry action runs there once a set deadline has
// passed and must not touch an owner that may be gone (hold it weakly).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace corvane::net::detail {

class LazyDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LazyDeadline(boost::asio::any_io_executor executor)
      : state_(std::make_shared<State>(std::move(executor))) {}
  ~LazyDeadline() { cancel(); }
  LazyDeadline(const LazyDeadline&) = delete;
  LazyDeadline& operator=(const LazyDeadline&) = delete;

  // What happens when a set deadline has passed.
  void on_expiry(std::function<void()> expired) { state_->expired = std::move(expired); }

  void set(Clock::time_point deadline) {
    state_->deadline = deadline;
    if (!state_->armed_at || *state_->armed_at > deadline) arm(state_, deadline);
  }
  void set_after(Clock::duration after) { set(Clock::now() + after); }
  // No deadline until the next set; the timer may still fire once, to no effect.
  void clear() { state_->deadline.reset(); }
  // Hands the timer over, to serve a later deadline on the same executor (its next set() need not
  // arm it again when that deadline lies later); this deadline gets a new timer. A timer handed
  // over and then dropped, on any thread, stops on its own executor.
  std::shared_ptr<void> release_timer() {
    auto released = std::make_shared<Released>();
    released->state = std::move(state_);
    released->state->deadline.reset();
    released->state->expired = nullptr;
    state_ = std::make_shared<State>(released->state->timer.get_executor());
    return released;
  }
  // Takes over a timer that release_timer() gave away, without a deadline or an expiry action.
  void adopt_timer(const std::shared_ptr<void>& timer) {
    auto& released = *std::static_pointer_cast<Released>(timer);
    if (!released.state) return;
    cancel();
    state_ = std::move(released.state);
  }

  // No deadline, and the timer stops (teardown).
  void cancel() {
    state_->deadline.reset();
    state_->armed_at.reset();
    state_->timer.cancel();
  }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
    boost::asio::steady_timer timer;
    std::function<void()> expired;
    std::optional<Clock::time_point> deadline;
    std::optional<Clock::time_point> armed_at;
  };

  static void arm(const std::shared_ptr<State>& state, Clock::time_point at) {
    state->armed_at = at;
    state->timer.expires_at(at);
    state->timer.async_wait([state, at](const boost::system::error_code& ec) {
      if (ec || state->armed_at != at) return;  // re-armed or cancelled meanwhile
      state->armed_at.reset();
      if (!state->deadline) return;
      if (Clock::now() < *state->deadline) {
        arm(state, *state->deadline);
        return;
      }
      state->deadline.reset();
      if (state->expired) state->expired();
    });
  }

  struct Released {
    std::shared_ptr<State> state;
    ~Released() {
      if (!state) return;
      auto executor = state->timer.get_executor();
      boost::asio::post(executor, [state = std::move(state)] { state->timer.cancel(); });
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace corvane::net::detail
