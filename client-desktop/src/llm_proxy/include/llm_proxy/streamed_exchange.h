// One HTTP exchange whose transfer runs on the blocking pool and whose reply a task reads piece
// by piece as it arrives: first the head, then the body pieces with their boundaries, then the
// end or the failure. The transfer waits (without reading more) while the task has not taken the
// earlier pieces; abandoning the exchange, or dropping it, ends the transfer at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "net/http_client.h"

namespace corvane::client {

struct ExchangeHead {
  int status = 0;
  net::Headers headers;
};
struct ExchangeEnd {};
// The head, a body piece, the end of the body, or the failure of the transfer.
using ExchangePiece = std::variant<ExchangeHead, std::string, ExchangeEnd, Error>;

class StreamedExchange {
 public:
  // Starts the transfer on the blocking pool; `keep_alive` lives as long as the transfer (the
  // buffer a borrowed request body points into).
  static std::shared_ptr<StreamedExchange> start(boost::asio::any_io_executor executor,
                                                 net::HttpClient client, net::HttpRequest request,
                                                 std::shared_ptr<const void> keep_alive = nullptr);
  ~StreamedExchange();
  StreamedExchange(const StreamedExchange&) = delete;
  StreamedExchange& operator=(const StreamedExchange&) = delete;

  // The next piece, or nothing when `timeout` passed first (the exchange is then still open).
  boost::asio::awaitable<std::optional<ExchangePiece>> next(std::chrono::milliseconds timeout);
  // Ends the transfer; no further piece arrives.
  void abandon();

  struct Shared;

 private:
  explicit StreamedExchange(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The rest of the body, each piece within `idle`, at most `limit` bytes in all; otherwise the
// exchange is abandoned and the error reads "{label} body was idle for {ms}ms", "{label} exceeds
// {limit} bytes" or "read {label}: {error}".
boost::asio::awaitable<Result<std::string>> read_bounded_body(StreamedExchange& exchange,
                                                              std::string_view label,
                                                              std::chrono::milliseconds idle,
                                                              std::size_t limit);

}  // namespace corvane::client
