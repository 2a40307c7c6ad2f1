#include "net/loopback_request_listener.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace corvane::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

constexpr std::size_t kReadSlice = 1024;
constexpr std::size_t kDrainLimit = 65536;
constexpr int kListenBacklog = 128;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
// How long stop() waits for the loop to close the listening socket. The loop never blocks, so
// this only bounds the wait should the loop have ended some other way.
constexpr milliseconds kStopWait{2000};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// `drain`: the answer is written and the sending side shut; what the peer still sends is read
// away, so that closing does not reset the connection before the peer has read the answer.
enum class Phase { head, answer, write, drain };

// Connections that wait on the peer alone: closed by stop() and first to make room.
bool waits_on_peer(Phase phase) {
  return phase == Phase::head || phase == Phase::drain;
}

struct Connection {
  explicit Connection(asio::io_context& io) : socket(io), bound(io) {}
  tcp::socket socket;
  asio::steady_timer bound;  // the current phase's time limit
  Phase phase = Phase::head;
  bool dropped = false;  // closed by stop() or to make room: no answer is written
};

void close_quietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Arms the connection's bound: when it passes, the pending read or write is cancelled.
void arm_bound(const std::shared_ptr<Connection>& connection, milliseconds limit) {
  connection->bound.expires_after(limit);
  connection->bound.async_wait([weak = std::weak_ptr<Connection>(connection)](boost::system::error_code ec) {
    if (ec) return;
    if (auto held = weak.lock()) {
      boost::system::error_code ignored;
      held->socket.cancel(ignored);
    }
  });
}

}  // namespace

struct RequestReply::Slot {
  std::mutex mutex;
  bool waiting = true;  // the connection still waits for its answer
  std::optional<std::string> answer;
  asio::any_io_executor executor;
  std::shared_ptr<asio::steady_timer> wake;

  // Hands the answer (nothing: the fallback) to a connection that still waits for it.
  void give(std::optional<std::string> bytes) {
    std::lock_guard lock(mutex);
    if (!waiting) return;
    waiting = false;
    answer = std::move(bytes);
    // The connection waits on the loop while `waiting` was true, so the loop is still running.
    asio::post(executor, [wake = wake] { wake->cancel(); });
  }
};

RequestReply& RequestReply::operator=(RequestReply&& other) noexcept {
  if (this != &other) {
    if (slot_) slot_->give(std::nullopt);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

RequestReply::~RequestReply() {
  if (slot_) slot_->give(std::nullopt);
}

bool RequestReply::awaited() const {
  if (!slot_) return false;
  std::lock_guard lock(slot_->mutex);
  return slot_->waiting;
}

void RequestReply::send(std::string bytes) {
  if (!slot_) return;
  slot_->give(std::move(bytes));
  slot_.reset();
}

struct LoopbackRequestListener::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;

  std::mutex mutex;
  std::condition_variable closed_changed;
  bool serving = false;
  bool stop_requested = false;
  bool stop_posted = false;
  bool acceptor_closed = false;

  // Used on the loop's thread only.
  HeadHandler on_head;
  RequestListenerLimits limits;
  std::string fallback;
  AcceptFailureReport on_accept_failure;
  std::list<std::shared_ptr<Connection>> connections;  // in the order accepted
  std::optional<asio::steady_timer> deadline;
  std::optional<asio::steady_timer> accept_retry;

  void mark_acceptor_closed() {
    {
      std::lock_guard lock(mutex);
      acceptor_closed = true;
    }
    closed_changed.notify_all();
  }

  // On the loop: no more connections; those still waiting for their head are closed.
  void close_on_loop() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (deadline) deadline->cancel();
    if (accept_retry) accept_retry->cancel();
    for (const auto& connection : connections) {
      if (!waits_on_peer(connection->phase)) continue;
      connection->dropped = true;
      connection->socket.cancel(ignored);
    }
    mark_acceptor_closed();
  }

  milliseconds retry_delay(std::uint32_t failures) const {
    milliseconds delay = limits.accept_retry_base;
    for (std::uint32_t i = 1; i < failures && delay < limits.accept_retry_cap; ++i) delay *= 2;
    return std::min(delay, limits.accept_retry_cap);
  }

  // Room for one more connection: the oldest one still waiting for its head goes.
  bool make_room() {
    const auto live = static_cast<std::size_t>(
        std::count_if(connections.begin(), connections.end(), [](const auto& c) { return !c->dropped; }));
    if (live < limits.max_connections) return true;
    for (const auto& connection : connections) {
      if (!waits_on_peer(connection->phase) || connection->dropped) continue;
      connection->dropped = true;
      boost::system::error_code ignored;
      connection->socket.cancel(ignored);
      return true;
    }
    return false;
  }

  asio::awaitable<void> accept_loop() {
    std::uint32_t failures = 0;
    while (acceptor.is_open()) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (!acceptor.is_open()) co_return;
      if (ec) {
        if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
        const milliseconds delay = retry_delay(failures);
        if (on_accept_failure) on_accept_failure(ec.message(), failures, delay);
        accept_retry.emplace(io, delay);
        co_await accept_retry->async_wait(kTuple);
        continue;
      }
      failures = 0;
      boost::system::error_code peer_error;
      const tcp::endpoint peer = socket.remote_endpoint(peer_error);
      if (peer_error || !peer.address().is_loopback() || !make_room()) {
        close_quietly(socket);
        continue;
      }
      auto connection = std::make_shared<Connection>(io);
      connection->socket = std::move(socket);
      connections.push_back(connection);
      asio::co_spawn(io, serve_connection(connection, std::prev(connections.end())), asio::detached);
    }
  }

  asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection,
                                         std::list<std::shared_ptr<Connection>>::iterator entry) {
    std::optional<RequestHead> head = co_await read_head(connection);
    std::optional<std::string> answer;
    if (head && !connection->dropped) {
      connection->phase = Phase::answer;
      answer = co_await wait_for_answer(*head);
    }
    if (!connection->dropped) {
      connection->phase = Phase::write;
      const std::string& bytes = answer ? *answer : fallback;
      arm_bound(connection, limits.write_timeout);
      auto [written, n] = co_await asio::async_write(connection->socket, asio::buffer(bytes), kTuple);
      (void)n;
      if (!written && !connection->dropped) co_await drain(connection);
      connection->bound.cancel();
    }
    close_quietly(connection->socket);
    connections.erase(entry);
  }

  asio::awaitable<std::optional<RequestHead>> read_head(const std::shared_ptr<Connection>& connection) {
    arm_bound(connection, limits.head_timeout);
    std::string received;
    std::array<char, kReadSlice> slice{};
    std::optional<RequestHead> head;
    for (;;) {
      auto [ec, n] = co_await connection->socket.async_read_some(asio::buffer(slice), kTuple);
      // A time-out, a closed or reset connection, or stop(): no head.
      if (ec || n == 0) break;
      received.append(slice.data(), n);
      if (received.size() > limits.max_head_bytes) {
        received.resize(limits.max_head_bytes);
        head = RequestHead{std::move(received), false};
        break;
      }
      if (received.find(kHeadEnd) != std::string::npos) {
        head = RequestHead{std::move(received), true};
        break;
      }
    }
    connection->bound.cancel();
    co_return head;
  }

  // Within the write bound, which is still armed.
  asio::awaitable<void> drain(const std::shared_ptr<Connection>& connection) {
    connection->phase = Phase::drain;
    boost::system::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, kReadSlice> sink{};
    std::size_t drained = 0;
    while (drained < kDrainLimit) {
      auto [ec, n] = co_await connection->socket.async_read_some(asio::buffer(sink), kTuple);
      if (ec || n == 0) break;
      drained += n;
    }
  }

  asio::awaitable<std::optional<std::string>> wait_for_answer(RequestHead& head) {
    auto slot = std::make_shared<RequestReply::Slot>();
    slot->executor = io.get_executor();
    slot->wake = std::make_shared<asio::steady_timer>(io, limits.answer_timeout);
    try {
      on_head(std::move(head), RequestReply(slot));
    } catch (...) {
      // A handler that fails gives no answer: the fallback.
    }
    bool answered = false;
    {
      std::lock_guard lock(slot->mutex);
      answered = !slot->waiting;
    }
    if (!answered) (void)co_await slot->wake->async_wait(kTuple);
    std::lock_guard lock(slot->mutex);
    slot->waiting = false;
    co_return std::move(slot->answer);
  }
};

LoopbackRequestListener::LoopbackRequestListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

LoopbackRequestListener::~LoopbackRequestListener() = default;

Result<std::shared_ptr<LoopbackRequestListener>> LoopbackRequestListener::bind(
    const std::vector<std::uint16_t>& ports) {
  std::string last_error = "no port to listen on";
  for (const std::uint16_t port : ports) {
    auto state = std::make_unique<State>();
    boost::system::error_code ec;
    state->acceptor.open(tcp::v4(), ec);
#ifndef _WIN32
    // The listener closes its connections itself, which leaves them lingering on its port; without
    // this the next sign-in within a minute could not bind that port again. A port another socket
    // listens on stays refused. (On Windows the option would let another socket take over a bound
    // port, so it stays off there.)
    if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) state->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) state->acceptor.listen(kListenBacklog, ec);
    tcp::endpoint local;
    if (!ec) local = state->acceptor.local_endpoint(ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    state->port = local.port();
    return std::shared_ptr<LoopbackRequestListener>(new LoopbackRequestListener(std::move(state)));
  }
  return Error(last_error);
}

std::uint16_t LoopbackRequestListener::port() const {
  return state_->port;
}

void LoopbackRequestListener::serve(HeadHandler on_head, RequestListenerLimits limits,
                                    std::string fallback_reply,
                                    std::optional<std::chrono::steady_clock::time_point> until,
                                    AcceptFailureReport on_accept_failure) {
  State& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    if (state.stop_requested || state.acceptor_closed) return;
    state.serving = true;
  }
  state.on_head = std::move(on_head);
  state.limits = limits;
  state.fallback = std::move(fallback_reply);
  state.on_accept_failure = std::move(on_accept_failure);
  if (until) {
    state.deadline.emplace(state.io, *until);
    state.deadline->async_wait([&state](boost::system::error_code ec) {
      if (!ec) state.close_on_loop();
    });
  }
  asio::co_spawn(state.io, state.accept_loop(), asio::detached);
  state.io.run();
  {
    std::lock_guard lock(state.mutex);
    state.serving = false;
  }
  boost::system::error_code ignored;
  state.acceptor.close(ignored);
  state.mark_acceptor_closed();
}

void LoopbackRequestListener::stop() {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  state.stop_requested = true;
  if (!state.serving) {
    if (!state.acceptor_closed) {
      boost::system::error_code ignored;
      state.acceptor.close(ignored);
      state.acceptor_closed = true;
    }
    return;
  }
  if (state.io.get_executor().running_in_this_thread()) {
    lock.unlock();
    state.close_on_loop();
    return;
  }
  if (!state.stop_posted) {
    state.stop_posted = true;
    asio::post(state.io, [&state] { state.close_on_loop(); });
  }
  state.closed_changed.wait_for(lock, kStopWait, [&state] { return state.acceptor_closed; });
}

}  // namespace corvane::net
