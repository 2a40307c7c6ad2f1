// An exchange on the event loop, and the reader's side of it. The transfer runs on the caller's
// executor when it is a strand or a single-threaded event loop, else on a strand of it, in one of
// two ways: a plain http request without a proxy is spoken as HTTP/1.1 on an Asio socket of the
// loop (plain_exchange.cpp); every other request (TLS and HTTP/2, proxies, redirects) is run by
// libcurl's multi interface driven by the loop (curl_exchange.cpp). The reader sees the same pieces,
// bounds and failures either way.
//
// Pieces go to the reading task through a queue; a task waiting for one is completed by a post,
// never from inside a callback of the transfer. A task on the exchange's executor takes queued
// pieces without suspending.
#include "net/async_exchange.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exchange_core.h"
#include "serial_executor.h"

namespace corvane::net {

namespace {

namespace asio = boost::asio;
using detail::PieceHandler;
using detail::PieceSignature;

constexpr std::string_view kAbandoned = "the reply's transfer was abandoned";
constexpr std::string_view kEnded = "the reply has ended";

}  // namespace

// wait_deadline is built from the member serial, since serial_in has been moved from by then.
AsyncExchange::Core::Core(asio::any_io_executor serial_in, const ClientOptions& client_options,
                          HttpRequest request_in, std::shared_ptr<const void> keep_alive_in)
    : serial(std::move(serial_in)),
      options(client_options),
      request(std::move(request_in)),
      keep_alive(std::move(keep_alive_in)),
      wait_deadline(serial) {}

// Runs on serial. The deadline holds only a weak pointer, so a pending time-out does not keep the
// core alive. An expired wait completes with no error code and no piece, which is how the reader
// tells a time-out from a failure. The closing hand_over() matters because a transfer that fails
// while starting only queues its error.
void AsyncExchange::Core::begin() {
  std::weak_ptr<Core> weak = weak_from_this();
  wait_deadline.on_expiry([weak] {
    auto self = weak.lock();
    if (self && self->waiter)
      self->complete_wait(std::move(*self->waiter), self->waiter_executor, {}, std::nullopt);
  });
  begin_transfer();
  hand_over();
}

// Queues the error behind pieces already there, so the reader still gets the data that arrived
// before the failure. It wakes nobody: a caller with a possible waiter follows it with
// hand_over().
void AsyncExchange::Core::fail(Error error) {
  if (!abandoned) pieces.emplace_back(std::in_place_type<Error>, std::move(error));
  stop_transfer();
}

// queued_bytes counts body text only; heads, ends and errors add nothing, and take() subtracts by
// the same rule.
void AsyncExchange::Core::push(ExchangePiece piece) {
  if (abandoned) return;
  if (const auto* data = std::get_if<std::string>(&piece)) queued_bytes += data->size();
  pieces.push_back(std::move(piece));
}

void AsyncExchange::Core::hand_over() {
  if (!waiter || pieces.empty()) return;
  PieceHandler handler = std::move(*waiter);
  asio::any_io_executor executor = std::move(waiter_executor);
  auto piece = take();
  // A reader on this same serial executor is resumed in place, which saves a post. Its code then
  // runs inside this call and may start another wait or abandon the exchange, so the old wait is
  // cleared first and nothing here touches the state afterwards.
  if (detail::same_serial(executor, serial) && detail::running_in(serial)) {
    finish_wait(handler);
    if (piece && detail::is_last(*piece)) ended_for_reader = true;
    std::move(handler)(boost::system::error_code(), std::move(piece));
    return;
  }
  complete_wait(std::move(handler), executor, {}, std::move(piece));
}

std::optional<ExchangePiece> AsyncExchange::Core::take() {
  if (pieces.empty()) return std::nullopt;
  ExchangePiece piece = std::move(pieces.front());
  pieces.pop_front();
  if (const auto* data = std::get_if<std::string>(&piece)) queued_bytes -= data->size();
  if (detail::is_last(piece)) ended_for_reader = true;
  // Reading resumes only once the queue has drained to half the read-ahead, so that a transfer at
  // the limit does not pause and resume for every piece.
  if (held_back && !finished && queued_bytes <= kExchangeReadAhead / 2) {
    // Cleared before the call, because resuming may deliver data at once and that delivery may set
    // held_back again.
    held_back = false;
    resume_transfer();
  }
  return piece;
}

// Raising wait_serial makes a cancellation already on its way to serial miss its target. Clearing
// the slot drops the shared pointer to the core that begin_wait() stored there.
void AsyncExchange::Core::finish_wait(PieceHandler& handler) {
  waiter.reset();
  ++wait_serial;
  wait_deadline.clear();
  asio::get_associated_cancellation_slot(handler).clear();
}

void AsyncExchange::Core::complete_wait(PieceHandler handler, const asio::any_io_executor& executor,
                                        boost::system::error_code ec, std::optional<ExchangePiece> piece) {
  finish_wait(handler);
  if (piece && detail::is_last(*piece)) ended_for_reader = true;
  asio::post(executor, [handler = std::move(handler), ec, piece = std::move(piece)]() mutable {
    std::move(handler)(ec, std::move(piece));
  });
}

void AsyncExchange::Core::begin_wait(PieceHandler handler, asio::any_io_executor executor,
                                     std::chrono::milliseconds timeout) {
  if (auto ready = take()) {
    complete_wait(std::move(handler), executor, {}, std::move(ready));
    return;
  }
  // The queue is empty and nothing will follow, so waiting would only run into the time-out.
  if (abandoned || ended_for_reader) {
    complete_wait(std::move(handler), executor, {},
                  ExchangePiece(Error(std::string(abandoned ? kAbandoned : kEnded))));
    return;
  }
  // Names this wait for its cancellation handler. If this is wait 5, finishing it makes the
  // counter 6 and the next suspended wait is 7, so a late cancellation of 5 cannot end wait 7.
  const std::uint64_t number = ++wait_serial;
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([self = shared_from_this(), number](asio::cancellation_type) {
      // The cancellation may be emitted outside serial, while the waiter may only be touched on
      // it.
      asio::dispatch(self->serial, [self, number] {
        if (self->waiter && self->wait_serial == number)
          self->complete_wait(std::move(*self->waiter), self->waiter_executor, asio::error::operation_aborted,
                              std::nullopt);
      });
    });
  }
  waiter.emplace(std::move(handler));
  waiter_executor = std::move(executor);
  wait_deadline.set_after(timeout);
}

// Unread pieces are dropped, including any queued while the transfer was stopping, and a waiting
// reader gets an error instead of being left suspended. Further calls do nothing.
void AsyncExchange::Core::abandon() {
  if (abandoned) return;
  stop_transfer();
  abandoned = true;
  pieces.clear();
  queued_bytes = 0;
  if (waiter)
    complete_wait(std::move(*waiter), waiter_executor, {}, ExchangePiece(Error(std::string(kAbandoned))));
}

std::shared_ptr<AsyncExchange> AsyncExchange::start(asio::any_io_executor executor, const HttpClient& client,
                                                    HttpRequest request,
                                                    std::shared_ptr<const void> keep_alive) {
  // A server connection's task runs on a serial executor: the exchange joins it.
  asio::any_io_executor serial = detail::serial_executor(executor);
  // The request and keep_alive are not moved here: a null result means the libcurl exchange still
  // needs them.
  std::shared_ptr<Core> core = detail::make_plain_exchange(serial, client.options(), request, keep_alive);
  if (!core)
    core = detail::make_curl_exchange(serial, client.options(), std::move(request), std::move(keep_alive));
  // Begins before start() returns when the caller already runs on serial, otherwise later; the
  // captured pointer keeps the core alive until then.
  asio::dispatch(core->serial, [core] { core->begin(); });
  return std::shared_ptr<AsyncExchange>(new AsyncExchange(std::move(core)));
}

AsyncExchange::~AsyncExchange() {
  abandon();
}

// The captured core outlives this object, so the destructor can call this from any thread without
// waiting for the stop.
void AsyncExchange::abandon() {
  asio::dispatch(core_->serial, [core = core_] { core->abandon(); });
}

// Nothing returned means either an empty queue or a call from outside serial, where the queue must
// not be touched; it does not mean the reply has ended.
std::optional<ExchangePiece> AsyncExchange::try_next() {
  if (!detail::running_in(core_->serial)) return std::nullopt;
  return core_->take();
}

// Gives no piece on a time-out; a cancelled wait throws operation_aborted, as use_awaitable does
// for an error code. The local copy of the core lets the exchange object be destroyed during the
// wait.
asio::awaitable<std::optional<ExchangePiece>> AsyncExchange::next(std::chrono::milliseconds timeout) {
  std::shared_ptr<Core> core = core_;
  if (detail::running_in(core->serial)) {
    if (auto ready = core->take()) co_return ready;
  }
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto initiation = [core, executor, timeout](auto handler) {
    asio::dispatch(core->serial,
                   [core, executor, timeout, handler = PieceHandler(std::move(handler))]() mutable {
                     core->begin_wait(std::move(handler), std::move(executor), timeout);
                   });
  };
  auto waiting = asio::async_initiate<decltype(asio::use_awaitable), PieceSignature>(std::move(initiation),
                                                                                     asio::use_awaitable);
  co_return co_await std::move(waiting);
}

// Expects the head to have been taken already. The idle bound restarts with each piece, so it
// limits the gaps and not the whole read.
asio::awaitable<Result<std::string>> read_bounded_body(AsyncExchange& exchange, std::string_view label,
                                                       std::chrono::milliseconds idle, std::size_t limit) {
  std::string body;
  for (;;) {
    auto piece = co_await exchange.next(idle);
    if (!piece) {
      exchange.abandon();
      co_return Error(std::string(label) + " body was idle for " + std::to_string(idle.count()) + "ms");
    }
    if (auto* data = std::get_if<std::string>(&*piece)) {
      // Checked before appending, so body never grows past the limit. With a limit of 10, pieces
      // of 6 and 4 bytes pass, and one more byte stops the transfer.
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

}  // namespace corvane::net
