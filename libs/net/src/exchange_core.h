// The reader's side of an AsyncExchange, shared by the two ways of running the transfer: libcurl's
// multi interface (curl_exchange.cpp) and HTTP/1.1 spoken on an Asio socket (plain_exchange.cpp).
//
// The transfer queues the pieces (the head, body pieces, the end or the failure); a task waiting
// for one is completed by a post, never from inside the transfer's own callbacks, or at once by
// hand_over() when it waits on the exchange's executor. Everything here runs on that executor.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <deque>
#include <memory>
#include <optional>

#include "lazy_deadline.h"
#include "net/async_exchange.h"

namespace corvane::net {

namespace detail {

using PieceSignature = void(boost::system::error_code, std::optional<ExchangePiece>);
using PieceHandler = boost::asio::any_completion_handler<PieceSignature>;

inline bool is_last(const ExchangePiece& piece) {
  return std::holds_alternative<ExchangeEnd>(piece) || std::holds_alternative<Error>(piece);
}

}  // namespace detail

struct AsyncExchange::Core : std::enable_shared_from_this<Core> {
  Core(boost::asio::any_io_executor serial_in, const ClientOptions& client_options, HttpRequest request_in,
       std::shared_ptr<const void> keep_alive_in);
  virtual ~Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The transfer's part, on `serial`: start it; end it at once, its connection never kept
  // (finished is set); let it take data again once the reader has caught up after it was held
  // back (held_back was set by the transfer).
  virtual void begin_transfer() = 0;
  virtual void stop_transfer() = 0;
  virtual void resume_transfer() = 0;

  boost::asio::any_io_executor serial;  // runs everything of the exchange, in order
  ClientOptions options;
  HttpRequest request;
  std::shared_ptr<const void> keep_alive;
  bool finished = false;  // the transfer has ended, or never began
  bool abandoned = false;
  bool held_back = false;  // the transfer takes no data until the reader has caught up

  std::deque<ExchangePiece> pieces;
  std::size_t queued_bytes = 0;
  bool ended_for_reader = false;  // the end or the failure was taken
  std::optional<detail::PieceHandler> waiter;
  boost::asio::any_io_executor waiter_executor;  // where the waiting task runs
  detail::LazyDeadline wait_deadline;
  std::uint64_t wait_serial = 0;

  // Starts the transfer and gives the reader what it has at once.
  void begin();
  // Queues the failure (unless abandoned) and ends the transfer.
  void fail(Error error);
  // Whether the reader holds as much as the transfer may read ahead of it.
  bool reader_is_behind() const noexcept { return queued_bytes >= kExchangeReadAhead; }

  // Queues a piece; the waiting reader gets it at the next hand_over, outside the transfer's
  // callbacks.
  void push(ExchangePiece piece);
  // Gives the waiting reader the first queued piece: at once when it waits on this executor (this
  // runs outside the transfer's callbacks), else by a post.
  void hand_over();
  // The first queued piece; lets a held-back transfer go on once the reader has caught up.
  std::optional<ExchangePiece> take();
  void finish_wait(detail::PieceHandler& handler);
  // Completes a wait by a post.
  void complete_wait(detail::PieceHandler handler, const boost::asio::any_io_executor& executor,
                     boost::system::error_code ec, std::optional<ExchangePiece> piece);
  void begin_wait(detail::PieceHandler handler, boost::asio::any_io_executor executor,
                  std::chrono::milliseconds timeout);
  void abandon();
};

namespace detail {

// The exchange as HTTP/1.1 on an Asio socket, when the request and the options allow it (plain
// http, no proxy, no redirects: plain_exchange.cpp); else null.
std::shared_ptr<AsyncExchange::Core> make_plain_exchange(const boost::asio::any_io_executor& serial,
                                                         const ClientOptions& options, HttpRequest& request,
                                                         std::shared_ptr<const void>& keep_alive);
// The exchange on libcurl's multi interface (curl_exchange.cpp).
std::shared_ptr<AsyncExchange::Core> make_curl_exchange(const boost::asio::any_io_executor& serial,
                                                        const ClientOptions& options, HttpRequest request,
                                                        std::shared_ptr<const void> keep_alive);

}  // namespace detail

}  // namespace corvane::net
