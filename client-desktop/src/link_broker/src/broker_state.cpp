/*
 * Builds the state that one broker runs on, with a fresh endpoint name and capability, and carries
 * a single token outcome from a Sender to the coroutine waiting on the slot.
 */
#include "link_broker/broker_state.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/random.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;

std::string uuid_hex() {
  std::string hex;
  for (const char c : new_uuid_v4()) {
    if (c != '-') hex.push_back(c);
  }
  return hex;
}

}  // namespace

// Dropping the channel makes a sender one-shot: a second send, or a close after a send, finds no
// channel and does nothing.
void TokenReplySlot::Sender::send(TokenOutcome outcome) {
  if (!channel_) return;
  channel_->try_send(boost::system::error_code{}, std::move(outcome));
  channel_.reset();
}

void TokenReplySlot::Sender::close() {
  if (!channel_) return;
  channel_->close();
  channel_.reset();
}

asio::awaitable<std::optional<TokenOutcome>> TokenReplySlot::wait(std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // With as_tuple a closed channel or a cancelled timer arrives as an error code instead of an
  // exception. Index 0 means the receive finished first; a timeout and a closed channel both end
  // as nullopt.
  auto ended = co_await (channel_->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (ended.index() != 0) co_return std::nullopt;
  auto [ec, outcome] = std::get<0>(std::move(ended));
  if (ec) co_return std::nullopt;
  co_return std::move(outcome);
}

std::string new_bootstrap_capability() {
  return uuid_hex() + uuid_hex() + uuid_hex();
}

std::shared_ptr<BrokerState> new_broker_state(LinkBrokerTimings timings) {
  auto state = std::make_shared<BrokerState>();
  state->endpoint = std::string(kBrokerPipePrefix) + uuid_hex();
  state->bootstrap_capability = new_bootstrap_capability();
  state->timings = timings;
  return state;
}

}  // namespace corvane::client
