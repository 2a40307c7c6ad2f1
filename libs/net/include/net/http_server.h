// Loopback HTTP/1.1 server on Boost.Beast.
//
// The server listens on a loopback address only (127.0.0.1 by default) at the first port of a
// list that can be bound, serves keep-alive connections, one coroutine per connection, and hands
// each request to the router's handler. Reading a request's head (an idle keep-alive connection
// included), its body and each write are bounded by time-outs; request heads, bodies, a chunk's
// size line and the trailers by size limits (431, 413, 400, 431); the open connections by a cap at
// which the oldest one still waiting for its head makes room for the newcomer.
//
// `HttpServer` runs on an executor the caller owns (the process's io_context);
// `BackgroundHttpServer` owns an io_context and its threads, for small listeners and tests.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/router.h"

namespace corvane::net {

inline constexpr std::chrono::milliseconds kDefaultServerHeadTimeout{10'000};
inline constexpr std::chrono::milliseconds kDefaultServerBodyTimeout{30'000};
inline constexpr std::chrono::milliseconds kDefaultServerWriteTimeout{30'000};
inline constexpr std::chrono::milliseconds kDefaultServerStopGrace{2'000};
// An HTTP/2 answer may wait this long on a flow-control window that the client keeps closed; then
// its stream is reset. A client that reads opens the window again as it goes.
inline constexpr std::chrono::milliseconds kDefaultServerWindowStallTimeout{5'000};
// After refusing a request whose body is still arriving, the server stops sending and reads
// away at most this much for at most this long before it closes, so that the client sees the
// answer instead of a reset.
inline constexpr std::chrono::milliseconds kDefaultServerLingerTimeout{2'000};
inline constexpr std::size_t kServerLingerMaxBytes = 16 * 1024 * 1024;
// A chunk's size line with its extensions, CR LF excluded; a longer one is answered 400. (The
// trailer section is held to max_header_bytes, answered 431.)
inline constexpr std::size_t kServerMaxChunkLineBytes = 4 * 1024;
// What a body of announced length reserves before its bytes arrive; once that is full it grows
// by this factor at a time, so that a peer that announces much and sends little holds little (at
// most the first reservation, or this factor times what it sent). Eightfold rather than twofold:
// each growth copies what came, and doubling made large uploads cost half as much again.
inline constexpr std::size_t kServerFirstBodyReserveBytes = 1024 * 1024;
inline constexpr std::size_t kServerBodyGrowthFactor = 8;

struct ServerOptions {
  // Must be a loopback address.
  std::string address = "127.0.0.1";
  // Tried in order; the first that can be bound is used. 0 asks for any free port.
  std::vector<std::uint16_t> ports = {0};
  std::size_t max_body_bytes = 1024 * 1024;
  // A request head, and a chunked body's trailer section (431 beyond). One field is at most
  // 64 KiB whatever this allows (the parser holds no longer one): a longer one is answered 431 too.
  std::size_t max_header_bytes = 16 * 1024;
  // To receive a request's head, from the connection's start or the end of the previous answer
  // (so also how long an idle keep-alive connection stays open): short, so that silent
  // connections do not hold their places for long.
  std::chrono::milliseconds head_timeout = kDefaultServerHeadTimeout;
  // To receive the body once the head has come. One deadline per phase, however many reads it
  // takes. A body that does not arrive in time is an incomplete body (Router::set_body_refusal).
  std::chrono::milliseconds body_timeout = kDefaultServerBodyTimeout;
  // For each write of a response (a whole response, a chunk).
  std::chrono::milliseconds write_timeout = kDefaultServerWriteTimeout;
  // How long an HTTP/2 stream's answer may wait on a flow-control window (the stream's or the
  // connection's) that the client keeps at zero before the stream is reset (CANCEL).
  std::chrono::milliseconds window_stall_timeout = kDefaultServerWindowStallTimeout;
  // How long a refused request's remaining body is read away before the connection closes.
  std::chrono::milliseconds linger_timeout = kDefaultServerLingerTimeout;
  // How long stop() lets answers in progress finish before their connections are closed.
  std::chrono::milliseconds stop_grace = kDefaultServerStopGrace;
  // Open connections at most. A connection accepted at the cap closes the oldest one that has not
  // yet received a whole request head (an idle keep-alive connection among them; on HTTP/2 one
  // none of whose streams makes progress: each still waits for its head, or its answer waits on a
  // window the client keeps closed), so that a crowd of silent connections cannot keep a real
  // request out; when every connection is busy with a request, the newcomer is closed instead. A
  // failure to accept for want of descriptors closes the oldest such connection as well. An
  // HTTP/1.1 connection whose head has arrived by the time it is closed (read or not) is served
  // instead.
  std::size_t max_connections = 256;
  // Where accepted connections run, taken in turn (each connection and its handlers stay on one);
  // empty: the server's own executor. A connection runs on a strand of it, or on it directly when
  // one thread runs it (an io_context with concurrency hint 1). Several single-threaded event loops
  // serve more connections at once without handing one connection's work between threads.
  std::vector<asio::any_io_executor> connection_executors;
  // Called once when the server has stopped accepting: after stop() with success, or with the
  // error when the listening socket itself failed (a failure to accept one connection is only
  // waited out). Connections already open are still served. Runs on the server's strand and must
  // return at once.
  std::function<void(const Status&)> on_stopped;
};

namespace detail {
class ServerCore;
}

class HttpServer {
 public:
  // Binds and starts accepting. The error names every port tried and why it failed; a port in
  // use carries os code 10048 (address in use).
  static Result<std::unique_ptr<HttpServer>> start(asio::any_io_executor executor, ServerOptions options,
                                                   Router router);

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();  // stop()

  std::uint16_t port() const noexcept;
  const std::string& address() const noexcept;
  // "http://127.0.0.1:PORT"
  std::string base_url() const;

  // Stops accepting and closes idle connections at once; answers in progress may finish within
  // stop_grace, then their connections are closed and their handlers cancelled. Returns at once.
  void stop();
  // Number of open connections (for tests and diagnostics).
  std::size_t connection_count() const;

 private:
  explicit HttpServer(std::shared_ptr<detail::ServerCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ServerCore> core_;
};

class BackgroundHttpServer {
 public:
  static Result<std::unique_ptr<BackgroundHttpServer>> start(ServerOptions options, Router router,
                                                             int threads = 1);

  BackgroundHttpServer(const BackgroundHttpServer&) = delete;
  BackgroundHttpServer& operator=(const BackgroundHttpServer&) = delete;
  ~BackgroundHttpServer();  // stop()

  std::uint16_t port() const noexcept { return server_->port(); }
  std::string base_url() const { return server_->base_url(); }
  HttpServer& server() noexcept { return *server_; }

  // Stops the server (as HttpServer::stop) and waits until its threads have ended, which takes
  // at most stop_grace plus the time blocking handlers need to return. Never call it from a
  // handler: it would wait for its own thread.
  void stop();

 private:
  struct State;
  explicit BackgroundHttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  HttpServer* server_ = nullptr;
};

}  // namespace corvane::net
