/*
 * Turns two outside events, a stop request from the service manager and Ctrl+C, into one shared
 * HelperStopSignal. A sender and a receiver share a mutex-guarded state, so the sending side needs
 * no event loop, and a coroutine on the loop polls that state. Whichever source fires first sets
 * the signal, and the polling coroutine also ends when something else has set it.
 */
#include "helper_host/stop_requests.h"

#include <csignal>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/logging.h"

namespace corvane::helper {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kLogTarget = "corvane_vpn_helper";
}

// Shared by both ends, so it outlives whichever is destroyed first; each destructor only lowers
// its own flag.
struct StopRequestChannel::Sender::State {
  std::mutex mutex;
  std::uint64_t pending = 0;
  bool sender_alive = true;
  bool receiver_alive = true;
};

std::pair<StopRequestChannel::Sender, StopRequestChannel::Receiver> StopRequestChannel::create() {
  auto state = std::make_shared<Sender::State>();
  return {Sender(state), Receiver(state)};
}

StopRequestChannel::Sender::~Sender() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->sender_alive = false;
}

bool StopRequestChannel::Sender::send() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return false;
  ++state_->pending;
  return true;
}

StopRequestChannel::Receiver::~Receiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
}

StopRequestChannel::Poll StopRequestChannel::Receiver::try_receive() const {
  std::lock_guard lock(state_->mutex);
  // Pending requests are checked before sender_alive: a request sent just before the sender is
  // destroyed still arrives as a message, and disconnected is reported once the count is 0.
  if (state_->pending > 0) {
    --state_->pending;
    return Poll::message;
  }
  return state_->sender_alive ? Poll::empty : Poll::disconnected;
}

asio::awaitable<void> run_scm_stop_watcher(StopRequestChannel::Receiver receiver,
                                           std::shared_ptr<HelperStopSignal> stop,
                                           std::chrono::milliseconds poll) {
  auto executor = co_await asio::this_coro::executor;
  StopRequestChannel::Poll outcome = StopRequestChannel::Poll::empty;
  for (;;) {
    outcome = receiver.try_receive();
    if (outcome != StopRequestChannel::Poll::empty) break;
    const std::uint64_t seen = stop->version();
    // The timer bounds the wait to one poll interval, while a change of the signal ends it sooner.
    // redirect_error keeps the cancelled timer from throwing when the other branch wins.
    asio::steady_timer timer(executor, poll);
    boost::system::error_code ignored;
    co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)) ||
              stop->wait_changed(seen));
    if (stop->is_set()) co_return;  // already stopping: nothing to log or set
  }
  if (outcome == StopRequestChannel::Poll::message) {
    log_info(kLogTarget, "Received SCM stop signal");
  } else {
    log_warn(kLogTarget, "SCM stop channel disconnected; shutting down helper");
  }
  stop->set();
}

asio::awaitable<void> run_ctrl_c_listener(std::shared_ptr<HelperStopSignal> stop) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) {
    log_warn(kLogTarget, "Ctrl+C handler unavailable; SCM/IPC shutdown remains active",
             {text_field("error", ec.message())});
    co_return;
  }
  co_await signals.async_wait(asio::use_awaitable);
  // Drops SIGINT from this set, so a second Ctrl+C during the shutdown is not swallowed here.
  signals.clear(ec);
  log_info(kLogTarget, "Received Ctrl+C");
  stop->set();
}

}  // namespace corvane::helper
