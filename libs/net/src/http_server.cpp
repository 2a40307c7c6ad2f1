/*
 * Runs an HTTP server that listens on a loopback address. HttpServer::start binds a port, then
 * hands the acceptor to a shared ServerCore, whose accept loop runs as a coroutine on a strand and
 * keeps the list of open connections. That list is guarded by a mutex, because connections may
 * live on other executors; work for a connection is posted to its own executor. Stopping closes
 * the acceptor, tells the open connections, and forces out those still there after the grace
 * period. BackgroundHttpServer wraps the same server with its own io_context and threads.
 */
#include "net/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "serial_executor.h"
#include "server_internal.h"

namespace corvane::net {

namespace detail {

namespace {

// Returned as the error code on every platform when each port tried was in use, so a caller has
// one value to test for.
constexpr int kWsaAddressInUse = 10048;
constexpr std::chrono::milliseconds kAcceptRetryPause{50};

}  // namespace

ServerCore::ServerCore(asio::any_io_executor executor, ServerOptions options, Router router,
                       tcp::acceptor acceptor)
    : strand_(asio::make_strand(executor)),
      options_(std::move(options)),
      router_(std::move(router)),
      acceptor_(std::move(acceptor)),
      grace_timer_(strand_) {
  boost::system::error_code ec;
  // Read back from the bound socket, so a requested port 0 shows up here as the port the system
  // picked.
  port_ = acceptor_.local_endpoint(ec).port();
}

asio::awaitable<Status> accept_connections(std::shared_ptr<ServerCore> core);

// Errors that say the listening socket itself is unusable: waiting does not cure them.
bool is_listener_failure(const boost::system::error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
         ec == asio::error::not_socket || ec == asio::error::operation_not_supported;
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServerCore> core) {
  Status ended = co_await accept_connections(core);
  // Runs on the strand, after a requested stop (with an OK status) as well as after a listener
  // failure.
  if (core->options_.on_stopped) core->options_.on_stopped(ended);
}

asio::awaitable<Status> accept_connections(std::shared_ptr<ServerCore> core) {
  constexpr auto await = asio::as_tuple(asio::use_awaitable);
  const auto& spread = core->options_.connection_executors;
  std::size_t turn = 0;
  while (!core->stopping()) {
    // Connections are dealt out in turn: with three executors, accepts go to 0, 1, 2, 0 and so on.
    // A failed accept uses up a turn too. Without a list, they share the acceptor's executor.
    const asio::any_io_executor& home =
        spread.empty() ? core->acceptor_.get_executor() : spread[turn++ % spread.size()];
    auto [ec, socket] = co_await core->acceptor_.async_accept(serial_executor(home), await);
    // stop() sets the flag before it closes the acceptor, so an accept that completes in between
    // is caught here and its socket is dropped.
    if (core->stopping() || ec == asio::error::operation_aborted) co_return Status();
    if (is_listener_failure(ec)) {
      boost::system::error_code ignored;
      core->acceptor_.close(ignored);
      co_return Error("accepting connections failed: " + ec.message());
    }
    if (ec) {
      // Out of descriptors or a similar passing failure: a silent connection gives its descriptor
      // to the connection waiting in the backlog, and the loop pauses instead of spinning.
      {
        // The lock ends before the co_await below; held across the suspension, it would block
        // every other user of the connection list for the whole pause.
        std::lock_guard lock(core->mutex_);
        core->evict_oldest_waiting_locked();
      }
      asio::steady_timer pause(core->strand_, kAcceptRetryPause);
      co_await pause.async_wait(await);
      continue;
    }
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(core->mutex_);
      // Evicted connections still count until forget() removes them, so the list can briefly
      // exceed the limit: at 100 of 100 with one waiting, that one is evicted and the newcomer
      // makes 101. If none can be evicted, the newcomer is closed.
      if (core->connections_.size() >= core->options_.max_connections &&
          !core->evict_oldest_waiting_locked()) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      connection = std::make_shared<Connection>(core, std::move(socket));
      core->connections_.push_back(connection);
    }
    connection->start();
  }
  co_return Status();
}

// Call with mutex_ held. New connections are appended, so the first match is the oldest. Returns
// false when no further connection can be chosen.
bool ServerCore::evict_oldest_waiting_locked() {
  for (const auto& connection : connections_) {
    if (connection->evicting || !connection->awaiting_head()) continue;
    // Those chosen before are still closing; they count until they are gone.
    connection->evicting = true;
    asio::post(connection->stream().get_executor(), [connection] { connection->evict(); });
    return true;
  }
  return false;
}

void ServerCore::start() {
  // shared_from_this() needs a core already owned by a shared_ptr, so this cannot move into the
  // constructor. The coroutine then keeps the core alive.
  asio::co_spawn(strand_, accept_loop(shared_from_this()), asio::detached);
}

void ServerCore::stop() {
  // Only the first call acts, so an explicit stop followed by the destructor is fine.
  if (stopping_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(self->mutex_);
      // A copy, so that the posts run without the lock and each connection stays alive even if it
      // is forgotten meanwhile.
      open.assign(self->connections_.begin(), self->connections_.end());
    }
    // An armed timer would keep the io_context busy for the whole grace period with nothing to
    // wait for.
    if (open.empty()) return;
    for (auto& c : open) asio::post(c->stream().get_executor(), [c] { c->on_server_stop(); });
    self->grace_timer_.expires_after(self->options_.stop_grace);
    self->grace_timer_.async_wait([self](const boost::system::error_code& ec) {
      if (ec) return;
      std::vector<std::shared_ptr<Connection>> left;
      {
        std::lock_guard lock(self->mutex_);
        left.assign(self->connections_.begin(), self->connections_.end());
      }
      for (auto& c : left) asio::post(c->stream().get_executor(), [c] { c->force_close(); });
    });
  });
}

std::size_t ServerCore::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

// The pointer is only compared, never dereferenced; one that is not in the list changes nothing.
void ServerCore::forget(Connection* connection) {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->get() == connection) {
        connections_.erase(it);
        break;
      }
    }
    last = connections_.empty();
  }
  if (last && stopping()) {
    // Nothing left to wait for: let an owning io_context run out of work now.
    asio::post(strand_, [self = shared_from_this()] { self->grace_timer_.cancel(); });
  }
}

}  // namespace detail

namespace {

// Tries the ports in the order given and returns the first acceptor that listens. Each failure is
// added to one message, joined by "; ".
Result<detail::tcp::acceptor> bind_first_free(asio::any_io_executor executor, const ServerOptions& options) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options.address, ec);
  if (ec) return Error("invalid listen address \"" + options.address + "\"");
  if (!address.is_loopback()) return Error("refusing to listen on non-loopback address " + options.address);
  if (options.ports.empty()) return Error("no port to listen on");

  std::string tried;
  bool all_in_use = true;
  for (const std::uint16_t port : options.ports) {
    detail::tcp::acceptor acceptor(executor);
    const detail::tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
    // Lets a restarted listener take its port while old connections linger in TIME_WAIT. (On
    // Windows the option would let another socket steal a bound port, so it stays off there.)
    if (!ec) acceptor.set_option(detail::tcp::acceptor::reuse_address(true), ec);
#endif
    // Each step runs only if the ones before it succeeded, so ec keeps the first failure for the
    // message.
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
    // A single port failing for another reason withholds the in-use code, since a different cause
    // is then involved.
    if (ec != asio::error::address_in_use) all_in_use = false;
    if (!tried.empty()) tried += "; ";
    tried += std::to_string(port) + ": " + ec.message();
  }
  std::string message = "could not listen on " + options.address + " (" + tried + ")";
  if (all_in_use) return Error(std::move(message), detail::kWsaAddressInUse);
  return Error(std::move(message));
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::start(asio::any_io_executor executor, ServerOptions options,
                                                      Router router) {
  // Binding comes first because it reads options, which are moved into the core next; it also lets
  // a bind failure reach the caller directly.
  CORVANE_TRY(auto acceptor, bind_first_free(executor, options));
  auto core = std::make_shared<detail::ServerCore>(executor, std::move(options), std::move(router),
                                                   std::move(acceptor));
  core->start();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(core)));
}

HttpServer::~HttpServer() {
  // Does not wait for connections to end: the posted work shares ownership of the core and
  // finishes on the executor.
  stop();
}

std::uint16_t HttpServer::port() const noexcept {
  return core_->port();
}
const std::string& HttpServer::address() const noexcept {
  return core_->address();
}

std::string HttpServer::base_url() const {
  const bool v6 = address().find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address() + "]" : address()) + ":" + std::to_string(port());
}

void HttpServer::stop() {
  core_->stop();
}
std::size_t HttpServer::connection_count() const {
  return core_->connection_count();
}

struct BackgroundHttpServer::State {
  // Declared first so that it is destroyed last, after the server whose sockets and timer use it.
  asio::io_context context;
  std::unique_ptr<HttpServer> server;
  std::vector<std::thread> threads;
};

BackgroundHttpServer::BackgroundHttpServer(std::unique_ptr<State> state)
    : state_(std::move(state)), server_(state_->server.get()) {}

Result<std::unique_ptr<BackgroundHttpServer>> BackgroundHttpServer::start(ServerOptions options,
                                                                          Router router, int threads) {
  auto state = std::make_unique<State>();
  // Started before the threads, so that run() finds the accept loop queued and does not return at
  // once for lack of work.
  CORVANE_TRY(state->server,
              HttpServer::start(state->context.get_executor(), std::move(options), std::move(router)));
  // Zero or a negative count still gives one thread.
  for (int i = 0; i < std::max(threads, 1); ++i) {
    state->threads.emplace_back([context = &state->context] { context->run(); });
  }
  return std::unique_ptr<BackgroundHttpServer>(new BackgroundHttpServer(std::move(state)));
}

void BackgroundHttpServer::stop() {
  state_->server->stop();
  // run() returns once the context has no work left, so this waits for the open connections to
  // finish. Do not call it from one of these threads, which would then join itself. The joinable()
  // test lets the destructor repeat the call.
  for (auto& t : state_->threads) {
    if (t.joinable()) t.join();
  }
}

BackgroundHttpServer::~BackgroundHttpServer() {
  stop();
}

}  // namespace corvane::net
