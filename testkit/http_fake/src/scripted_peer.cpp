/*
 * Plays scripted raw bytes to HTTP clients over plain TCP, without an HTTP library that would
 * correct the framing. ScriptedPeer::start binds a port, spawns the accept loop and runs it on one
 * thread; each connection becomes a serve coroutine that reads a request, records it, calls the
 * script and passes the answer to answer_with. The coroutines share that thread, and the mutex in
 * Impl protects the record and the counters from the test threads that read them. The destructor
 * stops the loop and joins the thread before Impl goes away.
 */
#include "testkit/scripted_peer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>
#include <thread>

#include "net/headers.h"

namespace corvane::testkit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A request head longer than this ends the connection: the peer reads tests' requests only.
constexpr std::size_t kMaxRequestHeadBytes = 1024 * 1024;

// The result points into the given text. A carriage return is removed at the back only, because
// header splits lines at the line feed and leaves it there.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// A missing or unreadable value, or one too large for size_t, gives 0, since from_chars then
// leaves the length untouched. Digits before other text count: "12abc" gives 12.
std::size_t content_length(const ScriptedRequest& request) {
  const auto value = request.header("content-length");
  std::size_t length = 0;
  if (value) std::from_chars(value->data(), value->data() + value->size(), length);
  return length;
}

}  // namespace

// Takes what lies between the first two spaces: "GET /x?q=1 HTTP/1.1" has them at 3 and 10, which
// gives the six characters "/x?q=1". Without any space the result is empty.
std::string ScriptedRequest::target() const {
  const std::size_t first = head.find(' ');
  if (first == std::string::npos) return {};
  const std::size_t second = head.find(' ', first + 1);
  return head.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

std::optional<std::string> ScriptedRequest::header(std::string_view name) const {
  std::string_view rest = head;
  // With no line feed, npos + 1 wraps to 0 and nothing is removed.
  rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // the request line
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && net::equals_ignore_case(line.substr(0, colon), name))
      return std::string(trimmed(line.substr(colon + 1)));
  }
  return std::nullopt;
}

// Everything the peer's thread uses. It stays at one heap address while the owning pointer moves,
// so the coroutines and the thread may keep references to it.
struct ScriptedPeer::Impl {
  explicit Impl(PeerScript s) : script(std::move(s)) {}

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // The first accept error ends the loop for good; connections already open go on.
      if (ec) co_return;
      std::size_t number = 0;
      {
        std::lock_guard lock(mutex);
        number = ++connections;
      }
      // Each connection has its own coroutine, so a new one is accepted while others are still
      // being answered.
      asio::co_spawn(io, serve(std::move(socket), number), asio::detached);
    }
  }

  // Reads until `buffer` holds `wanted` bytes; false when the connection ends first.
  static asio::awaitable<bool> fill(tcp::socket& socket, std::string& buffer, std::size_t wanted) {
    // A read may bring more than wanted; the surplus stays in the buffer for the next request.
    std::array<char, 16 * 1024> piece{};
    while (buffer.size() < wanted) {
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      buffer.append(piece.data(), n);
    }
    co_return true;
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t number) {
    // Lives as long as the connection, so bytes of a following request that arrived early are not
    // lost.
    std::string buffer;
    std::array<char, 16 * 1024> piece{};
    for (std::size_t index = 0;; ++index) {
      std::size_t end = 0;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        // Tested before each read, so the buffer can pass the limit by up to one piece. Returning
        // destroys the socket, which closes the connection.
        if (buffer.size() > kMaxRequestHeadBytes) co_return;
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        buffer.append(piece.data(), n);
      }
      ScriptedRequest request;
      request.connection = number;
      request.index = index;
      request.head = buffer.substr(0, end + 4);
      const std::size_t length = content_length(request);
      // The 4 is the blank line's "\r\n\r\n". With end at 40 and a length of 5, the buffer must
      // hold 49 bytes; the body starts at 44 and all 49 are erased afterwards.
      if (!co_await fill(socket, buffer, end + 4 + length)) co_return;
      request.body = buffer.substr(end + 4, length);
      buffer.erase(0, end + 4 + length);
      {
        std::lock_guard lock(mutex);
        // Stored before the script runs, so requests() already shows this request while its answer
        // is being made.
        seen.push_back(request);
      }
      // Called without the mutex, so the script may use the peer's getters. It runs on the only
      // thread: a script that blocks holds up every connection.
      const ScriptedAnswer answer = script(request);
      // An answer that could not be written whole is not counted in answered.
      if (!co_await answer_with(socket, answer)) co_return;
      {
        std::lock_guard lock(mutex);
        ++answered;
      }
      changed.notify_all();
      if (answer.close) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
    }
  }

  // False when the reader went away.
  asio::awaitable<bool> answer_with(tcp::socket& socket, const ScriptedAnswer& answer) {
    auto [ec, n] =
        co_await asio::async_write(socket, asio::buffer(answer.bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    if (!answer.endless.empty()) {
      std::size_t written = 0;
      // The limit is checked between whole writes, so the last one may pass it: with a limit of 10
      // and 4 bytes of endless, 12 are written.
      while (written < answer.endless_limit) {
        auto [write_ec, wrote] = co_await asio::async_write(socket, asio::buffer(answer.endless),
                                                            asio::as_tuple(asio::use_awaitable));
        // Added before the error is looked at, because a failed write may still have sent part of
        // its bytes.
        written += wrote;
        {
          std::lock_guard lock(mutex);
          endless_written += wrote;
        }
        if (write_ec) co_return false;
      }
    }
    // A timer rather than a sleep, so other connections are served during the pause.
    if (answer.pause.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, answer.pause);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!answer.later.empty()) {
      auto [later_ec, wrote] =
          co_await asio::async_write(socket, asio::buffer(answer.later), asio::as_tuple(asio::use_awaitable));
      if (later_ec) co_return false;
    }
    (void)n;
    co_return true;
  }

  PeerScript script;
  asio::io_context io{1};
  // Built from io, so it must be declared after it.
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ScriptedRequest> seen;
  std::size_t connections = 0;
  std::size_t endless_written = 0;
  std::size_t answered = 0;
};

std::unique_ptr<ScriptedPeer> ScriptedPeer::start(PeerScript script) {
  auto impl = std::make_unique<Impl>(std::move(script));
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port, which port() reads back from the acceptor.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  Impl& running = *impl;
  // Spawned before the thread starts, since run() returns at once when it has no work.
  asio::co_spawn(running.io, running.accept(), asio::detached);
  running.thread = std::thread([&running] { running.io.run(); });
  return std::unique_ptr<ScriptedPeer>(new ScriptedPeer(std::move(impl)));
}

ScriptedPeer::ScriptedPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// stop() makes run() return without waiting for open connections, but join() still waits for a
// script call in progress.
ScriptedPeer::~ScriptedPeer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t ScriptedPeer::port() const noexcept {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::string ScriptedPeer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<ScriptedRequest> ScriptedPeer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::size_t ScriptedPeer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::size_t ScriptedPeer::endless_bytes_written() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->endless_written;
}

// Counts answers since the start, over all connections.
bool ScriptedPeer::wait_for_answers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->answered >= count; });
}

}  // namespace corvane::testkit
