// Request routing of the loopback HTTP server: handlers by method and path pattern.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/headers.h"
#include "net/percent_encoding.h"

namespace corvane::net {

namespace asio = boost::asio;

using PathParams = std::map<std::string, std::string, std::less<>>;

struct ServerRequest {
  std::string method;
  std::string target;  // the request line's target as received
  std::string path;    // the target before '?', still percent-encoded
  std::string query;   // the target after '?' (empty when none), still encoded
  Headers headers;
  std::string body;
  // Values of the route pattern's "{name}" segments, percent-decoded.
  PathParams params;
  std::string remote_address;
  std::uint16_t remote_port = 0;
  // The head says a body follows: a Content-Length above 0 or a Transfer-Encoding on HTTP/1.1, a
  // HEADERS frame that does not end the stream on HTTP/2. Filled before the head check runs.
  bool body_follows = false;

  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  std::string_view param(std::string_view name) const;
  Result<QueryPairs> query_pairs() const { return parse_form_urlencoded(query); }
};

// A body that many answers send and nobody changes (a static asset's bytes, kept for the life of
// the process): every answer sends it from where it lies, none copies it.
using SharedBody = std::shared_ptr<const std::string>;

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body that is sent in place of `body` (which then stays empty).
  SharedBody shared_body;

  // The body that is sent: the shared one when there is one.
  std::string_view body_bytes() const noexcept { return shared_body ? std::string_view(*shared_body) : body; }

  // A body with "Content-Type: text/plain; charset=utf-8".
  static ServerResponse text(int status, std::string body);
  // A body with "Content-Type: application/json".
  static ServerResponse json(int status, std::string body);
};

// Writes the answer to one request: either one whole response (send) or a chunked stream
// (begin_chunked, write_chunk..., end_chunked). Every write is bounded by the server's write
// time-out. A failed write means the peer is gone; the connection is then closed.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual asio::awaitable<Status> send(ServerResponse response) = 0;
  virtual asio::awaitable<Status> begin_chunked(int status, Headers headers) = 0;
  // An empty piece is skipped (an empty chunk would end the stream).
  virtual asio::awaitable<Status> write_chunk(std::string_view data) = 0;
  virtual asio::awaitable<Status> end_chunked() = 0;
  // begin_chunked, then each piece as its own chunk, then end_chunked when `last`; and
  // write_chunk for each piece, then end_chunked when `last`: in as few socket writes as the
  // protocol allows (pieces that are already there need not wait for each other's writes).
  virtual asio::awaitable<Status> begin_chunked_with(int status, Headers headers,
                                                     std::span<const std::string> pieces, bool last) = 0;
  virtual asio::awaitable<Status> write_chunks(std::span<const std::string> pieces, bool last) = 0;
  // Closes the connection after this response; before any response, closes it at once without
  // answering (what a crashed or rude peer does).
  virtual void close_connection() = 0;
  // Whether any part of a response was written (or the connection was closed).
  virtual bool started() const = 0;
};

// A handler that computes the whole response at once; it runs on the connection's executor, so it
// must not block for long.
using Handler = std::function<ServerResponse(const ServerRequest&)>;
// A coroutine handler that answers through the writer; it may wait (timers, other I/O) and
// stream. It is cancelled (terminal cancellation) when the server stops past its grace period.
using AsyncHandler = std::function<asio::awaitable<void>(const ServerRequest&, ResponseWriter&)>;

// Takes over a connection whose request asks for a protocol upgrade (a WebSocket handshake): the
// handler gets the parsed request and the connection's stream, and owns both from then on (the
// server no longer reads from, times or closes that connection). It runs on the connection's
// executor and must return at once; it starts its own work on the stream's executor.
using UpgradeHandler = std::function<void(const ServerRequest&, boost::beast::tcp_stream,
                                          boost::beast::http::request<boost::beast::http::string_body>)>;

// Looks at a request as soon as its head has arrived, before its body is read: the method, target,
// path, query, headers and peer are filled, the body is empty. An answer refuses the request: the
// server sends it and never reads or keeps the body (HTTP/1.1 closes the connection after the
// answer unless the request has no body; HTTP/2 resets the stream after the answer). Runs on the
// connection's executor and must return at once.
using HeadCheck = std::function<std::optional<ServerResponse>(const ServerRequest&)>;

// Why a request's body could not be read whole.
enum class BodyFault {
  too_large,   // longer than the server's body limit, as announced or as it arrived
  incomplete,  // the connection ended, failed or ran out of time before the body's end
};

// Answers a request whose head was accepted but whose body cannot be read whole; `detail` says
// what happened, in English, for the owner's log (sizes and times, never the request's bytes).
// The answer goes out where the connection can still carry it (a peer that only shut its sending
// side reads it), then the connection closes (HTTP/1.1) or the stream is reset (HTTP/2); without
// an answer they close or reset at once. Runs on the connection's executor and must return at once.
using BodyRefusal = std::function<std::optional<ServerResponse>(const ServerRequest& head, BodyFault fault,
                                                                const std::string& detail)>;

// Matches a path against a route pattern (see Router::add); the "{name}" values on success.
std::optional<PathParams> match_path_pattern(std::string_view pattern, std::string_view path);

class Router {
 public:
  // `pattern` is a path: literal segments match exactly as received (still encoded); a "{name}"
  // segment matches one non-empty segment whose decoded value lands in params[name]. A `method`
  // of "*" matches every method. Routes are tried in the order they were added.
  Router& add(std::string method, std::string pattern, Handler handler);
  Router& add_async(std::string method, std::string pattern, AsyncHandler handler);
  // Answers requests that no route matched. Without it: 404, or 405 when a route has the path
  // but not the method.
  Router& set_fallback(AsyncHandler handler);
  // Every request's head goes to `check` before its body is read (upgrade requests included).
  Router& set_head_check(HeadCheck check);
  // The check's refusal, or nothing when the request may go on (always without a check).
  std::optional<ServerResponse> check_head(const ServerRequest& head) const;
  // How a body that cannot be read whole is answered. Without it: 413 in plain text for one that
  // is too large, and the connection closes without an answer for one that is incomplete.
  Router& set_body_refusal(BodyRefusal refusal);
  // The refusal's answer, or the server's own (nothing: close without an answer).
  std::optional<ServerResponse> refuse_body(const ServerRequest& head, BodyFault fault,
                                            const std::string& detail) const;
  // Upgrade requests (Connection: upgrade with an Upgrade header) whose path matches `pattern`
  // go to `handler` instead of a route; other upgrade requests are routed as usual.
  Router& add_upgrade(std::string pattern, UpgradeHandler handler);
  // The upgrade handler for the request's path, or null; fills request.params.
  const UpgradeHandler* match_upgrade(ServerRequest& request) const;

  struct Match {
    const AsyncHandler* handler = nullptr;  // null: answer `status`
    int status = 404;
  };
  // Finds the handler for the request and fills request.params.
  Match match(ServerRequest& request) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    AsyncHandler handler;
  };
  struct UpgradeRoute {
    std::string pattern;
    UpgradeHandler handler;
  };
  std::vector<Route> routes_;
  std::vector<UpgradeRoute> upgrades_;
  AsyncHandler fallback_;
  HeadCheck head_check_;
  BodyRefusal body_refusal_;
};

}  // namespace corvane::net
