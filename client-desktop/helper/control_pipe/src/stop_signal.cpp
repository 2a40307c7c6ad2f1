#include "control_pipe/stop_signal.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::helper {

namespace asio = boost::asio;

namespace {

// The wake-up of a wait: cancels the waiting timer (a plain function, so no lambda is built
// inside the coroutine).
std::function<void()> cancel_timer(asio::steady_timer* timer) {
  return [timer] { timer->cancel(); };
}

}  // namespace

void HelperStopSignal::notify(const std::shared_ptr<Watch::State>& watch) {
  // The watch is looked up again when the handler runs: one dropped or disarmed in between is not
  // called.
  std::weak_ptr<Watch::State> weak = watch;
  asio::post(watch->executor, [weak] {
    auto alive = weak.lock();
    if (alive && alive->on_set) alive->on_set();
  });
}

HelperStopSignal::Watch& HelperStopSignal::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    disarm();
    state_ = std::move(other.state_);
  }
  return *this;
}

void HelperStopSignal::Watch::disarm() {
  if (state_) state_->on_set = nullptr;
  state_.reset();
}

std::uint64_t HelperStopSignal::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void HelperStopSignal::set() {
  std::vector<std::weak_ptr<Watch::State>> watches;
  {
    std::lock_guard lock(mutex_);
    if (value_.load(std::memory_order_relaxed)) return;
    value_.store(true, std::memory_order_release);
    ++version_;
    watches.swap(watches_);
  }
  for (auto& weak : watches) {
    if (auto watch = weak.lock()) notify(watch);
  }
}

void HelperStopSignal::add_watch(const std::shared_ptr<Watch::State>& watch) {
  {
    std::lock_guard lock(mutex_);
    if (!value_.load(std::memory_order_relaxed)) {
      std::erase_if(watches_, [](const auto& weak) { return weak.expired(); });
      watches_.push_back(watch);
      return;
    }
  }
  notify(watch);
}

HelperStopSignal::Watch HelperStopSignal::watch(const asio::any_io_executor& executor,
                                                std::function<void()> on_set) {
  auto state = std::make_shared<Watch::State>(executor, std::move(on_set));
  add_watch(state);
  return Watch(std::move(state));
}

asio::awaitable<void> HelperStopSignal::wait_changed(std::uint64_t seen) {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Watch watch;
  {
    std::lock_guard lock(mutex_);
    if (version_ != seen) co_return;
    auto state = std::make_shared<Watch::State>(timer.get_executor(), cancel_timer(&timer));
    std::erase_if(watches_, [](const auto& weak) { return weak.expired(); });
    watches_.push_back(state);
    watch = Watch(std::move(state));
  }
  for (;;) {
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(mutex_);
      if (version_ != seen) co_return;
    }
    // Cancelled from outside: a race that was lost (no exception is thrown for it), or the
    // task's own cancellation, which its next wait then throws.
    if (ec) co_return;
  }
}

}  // namespace corvane::helper
