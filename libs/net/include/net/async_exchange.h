// One HTTP exchange run on an Asio event loop, read piece by piece by a task: first the reply's
// head, then its body pieces with their boundaries, then the end or the failure. A plain http
// request without a proxy is spoken as HTTP/1.1 on a socket of the loop; every other one is run by
// libcurl, driven by the loop. The reader cannot tell the two apart.
//
// The transfer's sockets and timers are waited on by the executor's io_context; everything of one
// exchange runs in order on one executor (the caller's own when it is a strand or a single-threaded
// event loop, as a server connection's is; else a strand of it), so the exchange holds no thread
// while the peer is silent and hands nothing between threads while it is busy. The transfer reads ahead of
// the task by at most kExchangeReadAhead bytes and then waits, without reading from its socket, until the
// task has taken pieces. abandon(), or dropping the exchange, ends the transfer at once.
//
// The client's options apply as for HttpClient::send with a sink: the connect and whole-exchange
// time-outs, the reply and body bounds, TLS verification, the proxy mode and the connection pool.
// The request's cancel flag is not looked at: abandoning the exchange cancels it. Connections a
// pool keeps for exchanges belong to the io_context they were opened on, which must outlive the
// pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "net/http_client.h"

namespace corvane::net {

struct ExchangeHead {
  int status = 0;
  Headers headers;
};
struct ExchangeEnd {};
// The head, a body piece, the end of the body, or the failure of the transfer.
using ExchangePiece = std::variant<ExchangeHead, std::string, ExchangeEnd, Error>;

// Body bytes the transfer may hold before the task has taken them.
inline constexpr std::size_t kExchangeReadAhead = 1024 * 1024;

class AsyncExchange {
 public:
  // Starts the exchange. A borrowed request body (a span) must stay valid as long as `keep_alive`
  // does, which the exchange holds until the transfer has ended.
  static std::shared_ptr<AsyncExchange> start(boost::asio::any_io_executor executor, const HttpClient& client,
                                              HttpRequest request,
                                              std::shared_ptr<const void> keep_alive = nullptr);
  ~AsyncExchange();
  AsyncExchange(const AsyncExchange&) = delete;
  AsyncExchange& operator=(const AsyncExchange&) = delete;

  // The next piece, or nothing when `timeout` passed first (the exchange goes on). After the end,
  // a failure or abandon(), an error. Cancelling the wait (terminal cancellation of the awaiting
  // task) throws operation_aborted and leaves the exchange as it was.
  boost::asio::awaitable<std::optional<ExchangePiece>> next(std::chrono::milliseconds timeout);
  // A piece that has already arrived, without waiting: nothing when none has, or when the caller
  // does not run on the exchange's executor (next() then waits for it).
  std::optional<ExchangePiece> try_next();
  // Ends the transfer; no further piece arrives. Any thread.
  void abandon();

  struct Core;

 private:
  explicit AsyncExchange(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The rest of the body, each piece within `idle`, at most `limit` bytes in all; otherwise the
// exchange is abandoned and the error reads "{label} body was idle for {ms}ms", "{label} exceeds
// {limit} bytes" or "read {label}: {error}".
boost::asio::awaitable<Result<std::string>> read_bounded_body(AsyncExchange& exchange, std::string_view label,
                                                              std::chrono::milliseconds idle,
                                                              std::size_t limit);

}  // namespace corvane::net
