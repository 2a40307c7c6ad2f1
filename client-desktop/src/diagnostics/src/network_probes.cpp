/*
 * Resolves host names to addresses and tests whether a TCP port can be reached. Name lookup
 * blocks, so it runs through start_blocking_with while the coroutine waits for it up to a limit.
 * The reachability probe spawns one timed connection attempt per chosen address, receives the
 * outcomes through a shared channel and stops at the first success. Failed lookups give an empty
 * list and failed connections give false, not an error.
 */
#include "diagnostics/network_probes.h"

#include <algorithm>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/blocking.h"
#include "diagnostics/probe_scripts.h"
#include "platform/system_resolver.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

std::vector<IpAddress> lookup_blocking(const std::string& host) {
  std::vector<IpAddress> addresses;
  auto resolved = platform::resolve_host_addresses(host);
  if (!resolved) return addresses;
  for (const auto& entry : *resolved) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(entry.text, ec);
    // An entry that does not parse as an address is skipped, and the rest are kept.
    if (!ec) addresses.push_back(address);
  }
  return addresses;
}

// One connection attempt within the limit.
asio::awaitable<bool> connect_once(IpAddress address, std::uint16_t port, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::steady_timer timer(executor, limit);
  auto connect =
      socket.async_connect(asio::ip::tcp::endpoint(address, port), asio::as_tuple(asio::use_awaitable));
  auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await (std::move(connect) || std::move(expired));
  // Index 0 means the connect ended before the timer; it may still have failed, for example by
  // refusal, which the error code below shows.
  if (outcome.index() != 0) co_return false;
  auto [ec] = std::get<0>(outcome);
  co_return !ec;
}

using Results = asio::experimental::channel<void(boost::system::error_code, bool)>;

// Shared by the probe and its completion handlers, so the channel is still there for attempts that
// end after the probe has returned.
struct Attempts {
  explicit Attempts(const asio::any_io_executor& executor, std::size_t count) : results(executor, count) {}
  Results results;
  // Held by pointer because a cancellation_signal can be neither copied nor moved, which a growing
  // vector would need.
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
};

// Built outside the coroutine (a lambda made inside one is a form GCC 12 miscompiles).
BlockingCall<std::vector<IpAddress>> start_lookup(std::string host) {
  return start_blocking_with<std::vector<IpAddress>>(
      [host = std::move(host)] { return lookup_blocking(host); });
}

}  // namespace

asio::awaitable<std::vector<IpAddress>> resolve_host_addresses(std::string host) {
  std::optional<IpAddress> literal;
  {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) literal = address;
  }
  // An address literal needs no lookup and is returned as the only entry.
  if (literal) co_return std::vector<IpAddress>{*literal};
  auto call = start_lookup(host);
  auto outcome = co_await call.wait(Clock::now() + kHostLookupLimit);
  if (!outcome.value) co_return std::vector<IpAddress>{};
  std::vector<IpAddress> addresses = std::move(*outcome.value);
  std::sort(addresses.begin(), addresses.end());
  // std::unique removes only neighbouring duplicates, so the sort has to come first: B, A, B
  // becomes A, B, B and then A, B.
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  co_return addresses;
}

asio::awaitable<bool> probe_tcp_reachable(std::vector<IpAddress> addresses, std::uint16_t port,
                                          std::chrono::milliseconds attempt_limit) {
  const std::vector<IpAddress> chosen = interleave_probe_addresses(addresses, kProbeAddressPasses);
  if (chosen.empty()) co_return false;
  auto executor = co_await asio::this_coro::executor;
  // One channel slot per attempt: an attempt sends one result, so try_send does not find the
  // channel full even when nobody is receiving any more.
  auto attempts = std::make_shared<Attempts>(executor, chosen.size());
  for (const auto& address : chosen) {
    attempts->signals.push_back(std::make_unique<asio::cancellation_signal>());
    asio::co_spawn(executor, connect_once(address, port, attempt_limit),
                   asio::bind_cancellation_slot(attempts->signals.back()->slot(),
                                                [attempts](std::exception_ptr failure, bool reached) {
                                                  attempts->results.try_send(boost::system::error_code(),
                                                                             !failure && reached);
                                                }));
  }
  bool reached = false;
  // Results arrive in order of completion, not of address. With four attempts whose first results
  // are false and true, the loop ends after two, and the other two are cancelled below. False
  // needs a result from all of them.
  for (std::size_t received = 0; received < chosen.size() && !reached; ++received) {
    auto [ec, one] = co_await attempts->results.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    reached = one;
  }
  // The attempts still running are dropped: their sockets close as they end.
  for (auto& signal : attempts->signals) signal->emit(asio::cancellation_type::terminal);
  co_return reached;
}

}  // namespace corvane::client
