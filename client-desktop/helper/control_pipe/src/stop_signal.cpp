#include "control_pipe/stop_signal.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::helper {

namespace asio = boost::asio;

bool HelperStopSignal::is_set() const {
  std::lock_guard lock(mutex_);
  return value_;
}

std::uint64_t HelperStopSignal::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void HelperStopSignal::set() {
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (value_) return;
    value_ = true;
    ++version_;
    waiters.swap(waiters_);
  }
  for (auto& weak : waiters) {
    if (auto timer = weak.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

asio::awaitable<void> HelperStopSignal::wait_changed(std::uint64_t seen) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  timer->expires_at(asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(mutex_);
    if (version_ != seen) co_return;
    std::erase_if(waiters_, [](const auto& weak) { return weak.expired(); });
    waiters_.push_back(timer);
  }
  for (;;) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(mutex_);
      if (version_ != seen) co_return;
    }
    // Cancelled from outside: a race that was lost (every request and every accepted client
    // ends one, so no exception is thrown for it), or the task's own cancellation, which its next
    // wait then throws.
    if (ec) co_return;
  }
}

}  // namespace corvane::helper
