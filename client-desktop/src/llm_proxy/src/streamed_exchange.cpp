/*
 * Lets a coroutine read an HTTP reply that a blocking client fetches on a pool thread. The
 * transfer pushes the head, the data pieces and then an end or an error into a bounded channel,
 * and next takes them out one at a time under a timeout. Both sides hold the shared block, so
 * either may finish first. Abandoning the exchange raises the cancel flag and closes the channel,
 * which releases a transfer that is waiting for room.
 */
#include "llm_proxy/streamed_exchange.h"

#include <atomic>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "app/blocking.h"

namespace corvane::client {
namespace {
namespace asio = boost::asio;
// Pieces the transfer may run ahead of the reader.
constexpr std::size_t kPiecesAhead = 16;
}  // namespace

// At most 16 pieces wait in the channel, so a slow reader slows the transfer down instead of
// letting the reply pile up in memory.
struct StreamedExchange::Shared {
  explicit Shared(asio::any_io_executor executor) : channel(std::move(executor), kPiecesAhead) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, ExchangePiece)> channel;
  std::atomic<bool> cancel{false};

  // Blocks the transfer's thread until the reader has room; false once the reader is gone.
  bool push(ExchangePiece piece) {
    if (cancel.load(std::memory_order_acquire)) return false;
    // With room in the channel the piece goes in at once (the piece is left alone otherwise);
    // only a full channel costs a wait.
    if (channel.try_send(boost::system::error_code{}, std::move(piece))) return true;
    // get() blocks this thread, so push belongs on a pool thread and not on the reader's event
    // loop. When abandon closes the channel the future throws, and the catch turns that into
    // false.
    try {
      channel.async_send(boost::system::error_code{}, std::move(piece), asio::use_future).get();
      return true;
    } catch (...) {
      return false;
    }
  }
};

std::shared_ptr<StreamedExchange> StreamedExchange::start(asio::any_io_executor executor,
                                                          net::HttpClient client, net::HttpRequest request,
                                                          std::shared_ptr<const void> keep_alive) {
  auto shared = std::make_shared<Shared>(std::move(executor));
  // The task owns all it uses by move or shared pointer, so it does not depend on the caller's
  // frame, and keep_alive is held until the transfer is done.
  asio::post(blocking_pool(), [shared, client = std::move(client), request = std::move(request),
                               keep_alive = std::move(keep_alive)]() mutable {
    // Points into the shared block, which this task holds, so the flag outlives the send.
    request.cancel = &shared->cancel;
    net::ResponseSink sink;
    sink.on_headers = [&](int status, const net::Headers& headers) -> Status {
      if (!shared->push(ExchangeHead{status, headers})) return Error("the reader of the reply is gone");
      return {};
    };
    sink.on_data = [&](std::string_view data) -> Status {
      // An empty piece would tell the reader nothing, since the end has its own ExchangeEnd piece.
      if (data.empty()) return {};
      // Copied into a string because the piece is read after this callback has returned.
      if (!shared->push(std::string(data))) return Error("the reader of the reply is gone");
      return {};
    };
    auto sent = client.send(request, sink);
    // The last piece is either an end or an error, so a reader can tell a complete reply from a
    // broken one. After abandon this push just returns false.
    if (sent) {
      shared->push(ExchangeEnd{});
    } else {
      shared->push(sent.error());
    }
  });
  return std::shared_ptr<StreamedExchange>(new StreamedExchange(std::move(shared)));
}

// Dropping the last pointer to an exchange stops its transfer, also when the reader leaves early.
StreamedExchange::~StreamedExchange() {
  abandon();
}

void StreamedExchange::abandon() {
  // The flag is seen between pushes and by the client; the close wakes a push or a receive that is
  // already waiting.
  shared_->cancel.store(true, std::memory_order_release);
  shared_->channel.close();
}

namespace {

// A piece the transfer has already delivered, taken without waiting.
std::optional<ExchangePiece> take_ready(StreamedExchange::Shared& shared) {
  std::optional<ExchangePiece> ready;
  shared.channel.try_receive([&ready](boost::system::error_code ec, ExchangePiece piece) {
    if (!ec) ready = std::move(piece);
  });
  return ready;
}

}  // namespace

// Nothing means that the timeout passed; a failed or abandoned transfer comes back as an Error
// piece instead. The timeout covers this one call, not the whole reply.
asio::awaitable<std::optional<ExchangePiece>> StreamedExchange::next(std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  if (auto ready = take_ready(*shared_)) co_return std::move(ready);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeout);
  // The first to complete wins and the other is cancelled. as_tuple matters here: without it a
  // closed channel would throw, and the operator would go on waiting for the timer.
  auto outcome = co_await (shared_->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::nullopt;
  auto [ec, piece] = std::get<0>(std::move(outcome));
  if (ec) co_return ExchangePiece(Error("the reply's transfer was abandoned"));
  co_return std::move(piece);
}

// Expects the head to have been taken from the exchange already; a head met here is an error. The
// idle time starts anew for each piece.
boost::asio::awaitable<Result<std::string>> read_bounded_body(StreamedExchange& exchange,
                                                              std::string_view label,
                                                              std::chrono::milliseconds idle,
                                                              std::size_t limit) {
  std::string body;
  for (;;) {
    auto piece = co_await exchange.next(idle);
    if (!piece) {
      exchange.abandon();
      co_return Error(std::string(label) + " body was idle for " + std::to_string(idle.count()) + "ms");
    }
    if (auto* data = std::get_if<std::string>(&*piece)) {
      // Tested before the append, so body never grows past the limit. With a limit of 10 and 6
      // bytes held, a piece of 4 fits exactly and a piece of 5 is refused.
      if (body.size() + data->size() > limit) {
        exchange.abandon();
        co_return Error(std::string(label) + " exceeds " + std::to_string(limit) + " bytes");
      }
      body += *data;
      continue;
    }
    if (std::holds_alternative<ExchangeEnd>(*piece)) co_return body;
    if (auto* error = std::get_if<Error>(&*piece))
      co_return Error("read " + std::string(label) + ": " + error->message());
    co_return Error("read " + std::string(label) + ": unexpected reply head");
  }
}

}  // namespace corvane::client
