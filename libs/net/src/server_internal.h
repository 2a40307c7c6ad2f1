// Internals of the loopback HTTP server: the shared server state, one connection and, on a
// connection that opens with the HTTP/2 preface, its HTTP/2 session.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

#include "lazy_deadline.h"
#include "net/http_server.h"

namespace corvane::net::detail {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

class Connection;
class Http2Session;

// Checks a handler's response headers before they are written.
Status check_response_headers(const Headers& headers);
// Answers the request through the router: a route's handler, or the router's status when none
// matches; 500 when the handler gave no answer. True when the handler failed after its answer
// began (the caller cuts that answer off). Rethrows the cancellation of the connection.
asio::awaitable<bool> route_request(const Router* router, ServerRequest* request, ResponseWriter* writer);

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  ServerCore(asio::any_io_executor executor, ServerOptions options, Router router, tcp::acceptor acceptor);

  const ServerOptions& options() const noexcept { return options_; }
  const Router& router() const noexcept { return router_; }
  bool stopping() const noexcept { return stopping_.load(); }
  std::uint16_t port() const noexcept { return port_; }
  const std::string& address() const noexcept { return options_.address; }

  void start();
  void stop();
  std::size_t connection_count() const;

  // Called by a connection when it ends.
  void forget(Connection* connection);

 private:
  // At the connection cap, or out of descriptors: closes the oldest connection still waiting for a
  // request head that is not already being closed. False when there is none. Called with mutex_.
  bool evict_oldest_waiting_locked();

  friend asio::awaitable<void> accept_loop(std::shared_ptr<ServerCore> core);
  friend asio::awaitable<Status> accept_connections(std::shared_ptr<ServerCore> core);

  asio::strand<asio::any_io_executor> strand_;
  ServerOptions options_;
  Router router_;
  tcp::acceptor acceptor_;
  asio::steady_timer grace_timer_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Connection>> connections_;  // in the order accepted
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerCore> core, tcp::socket socket);

  void start();
  // Both run on the connection's executor (posted there by the core).
  void on_server_stop();
  void force_close();
  // Closes the connection if it still waits for a request head: one that has received it since
  // it was chosen (even if not yet read) is served instead. Runs on the connection's executor.
  void evict();

  // Waiting for (the rest of) a request head, or, on HTTP/2, without a stream that makes progress
  // (every stream still waits for its head, or its answer waits on a flow-control window the
  // client keeps closed): what may be closed to make room. Written on the connection's executor,
  // read by the accepting strand.
  bool awaiting_head() const noexcept { return awaiting_head_.load(std::memory_order_relaxed); }
  void set_awaiting_head(bool waiting) noexcept { awaiting_head_.store(waiting, std::memory_order_relaxed); }
  // Chosen for eviction: set by the accepting strand under the core's mutex, cleared by evict()
  // when the connection has received a head meanwhile (it may be chosen again once idle).
  std::atomic<bool> evicting{false};

  beast::tcp_stream& stream() noexcept { return stream_; }
  // Bound the phases of an HTTP/1.1 connection (reading a request's head, its body, the
  // lingering close) and each write (by the write time-out), one deadline per direction: when it
  // passes the socket is closed and the pending read or write fails. A phase started with
  // `answer_after` (the body's) only cancels the pending read instead, so that the request can
  // still be answered; phase_expired() then says the deadline passed.
  void start_phase_deadline(std::chrono::milliseconds timeout, bool answer_after = false);
  void end_phase_deadline();
  bool phase_expired() const noexcept { return phase_expired_; }
  void start_write_deadline();
  void end_write_deadline();
  const ServerCore& core() const noexcept { return *core_; }
  std::shared_ptr<ServerCore> core_handle() const noexcept { return core_; }
  void close_socket();
  // The peer, noted when the connection was accepted (empty and 0 when it could not be read).
  const std::string& remote_address() const noexcept { return remote_address_; }
  std::uint16_t remote_port() const noexcept { return remote_port_; }

 private:
  friend asio::awaitable<void> run_connection(std::shared_ptr<Connection> self);
  asio::awaitable<void> serve();
  // Answers a request whose body cannot be read whole as the router says, then closes.
  asio::awaitable<void> refuse_body(const ServerRequest& head, BodyFault fault, std::string detail);
  // Reads the first bytes of the connection until they either are the HTTP/2 connection preface
  // or cannot be its start; false when the connection ended first.
  asio::awaitable<bool> read_preface_or_more(beast::flat_buffer& buffer, bool& http2);

  std::shared_ptr<ServerCore> core_;
  beast::tcp_stream stream_;
  LazyDeadline read_deadline_;
  LazyDeadline write_deadline_;
  asio::cancellation_signal cancel_;
  std::string remote_address_;
  std::uint16_t remote_port_ = 0;
  std::atomic<bool> awaiting_head_{true};
  // evict() found the connection waiting for a head; the connection's executor only.
  bool evict_requested_ = false;
  // The phase deadline's kind and whether it passed; the connection's executor only.
  bool phase_answers_ = false;
  bool phase_expired_ = false;
  // Set while the connection speaks HTTP/2; the connection's executor only.
  std::shared_ptr<Http2Session> http2_;
};

// Serves a connection that opened with the HTTP/2 preface (cleartext, prior knowledge): the
// bytes read so far are in `buffer`, which takes every later read too. Every stream's request goes to the
// router like an HTTP/1.1 request, with the same size limits and time-outs. Returns when the connection has
// ended and every handler of its streams has returned.
asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection, std::shared_ptr<Http2Session>& slot,
                                  beast::flat_buffer& buffer);
void http2_on_server_stop(Http2Session& session);
void http2_force_close(Http2Session& session);

}  // namespace corvane::net::detail
