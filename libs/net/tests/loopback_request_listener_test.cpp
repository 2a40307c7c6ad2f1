// The one-request loopback listener with real sockets: what counts as a head, answers given at
// once, later from another thread, dropped or never, the bounds of each connection, idle
// connections that neither hold up others nor lock the port, and stopping.
#include "net/loopback_request_listener.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace corvane::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFallback = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";

// A listener served on a thread of its own; every head it sees is kept.
class Served {
 public:
  explicit Served(RequestListenerLimits limits = short_limits(),
                  std::function<void(RequestHead&, RequestReply&)> answer = echo_size) {
    auto bound = LoopbackRequestListener::bind({0});
    EXPECT_TRUE(bound.ok());
    listener_ = *bound;
    thread_ = std::thread([this, limits, answer] {
      listener_->serve(
          [this, answer](RequestHead head, RequestReply reply) {
            answer(head, reply);
            std::lock_guard lock(mutex_);
            heads_.push_back(std::move(head));
          },
          limits, std::string(kFallback));
    });
  }
  ~Served() {
    listener_->stop();
    thread_.join();
  }
  static RequestListenerLimits short_limits() {
    RequestListenerLimits limits;
    limits.head_timeout = 1000ms;
    limits.answer_timeout = 1000ms;
    limits.write_timeout = 1000ms;
    return limits;
  }
  // Answers with the head's size and whether it was complete.
  static void echo_size(RequestHead& head, RequestReply& reply) {
    reply.send("got " + std::to_string(head.bytes.size()) + (head.complete ? "" : " cut"));
  }
  std::vector<RequestHead> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  std::uint16_t port() const { return listener_->port(); }
  LoopbackRequestListener& listener() { return *listener_; }

 private:
  std::shared_ptr<LoopbackRequestListener> listener_;
  std::mutex mutex_;
  std::vector<RequestHead> heads_;
  std::thread thread_;
};

struct Client {
  explicit Client(std::uint16_t port) : socket(io) {
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
  // Everything until the listener closes.
  std::string answer() {
    std::string reply;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
  }
  asio::io_context io;
  tcp::socket socket;
};

std::string exchange(std::uint16_t port, std::string_view request) {
  Client client(port);
  client.send(request);
  return client.answer();
}

TEST(LoopbackRequestListener, AHeadEndsAtTheBlankLineOrIsCutAtTheLimit) {
  RequestListenerLimits limits = Served::short_limits();
  limits.max_head_bytes = 64;
  Served served(limits);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string answer;
  };
  const std::string sixty = "GET / HTTP/1.1\r\nX: " + std::string(60 - 19 - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(sixty.size(), 60u);
  const Case cases[] = {
      {"in pieces", {"GET /callback HTTP/1.1\r\nHo", "st: x\r\n\r\n"}, "got 35"},
      {"bytes after the blank line stay in the head", {"GET / HTTP/1.1\r\n\r\nrest"}, "got 22"},
      {"exactly the limit", {sixty + "abcd"}, "got 64"},
      {"past the limit without a blank line", {"GET /" + std::string(100, 'a')}, "got 64 cut"},
      {"past the limit, the blank line after it", {sixty + "abcde"}, "got 64 cut"},
  };
  for (const Case& c : cases) {
    Client client(served.port());
    for (const std::string& piece : c.pieces) {
      client.send(piece);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(client.answer(), c.answer) << c.name;
  }
  // Bare line feeds never end a head: the head time-out gives the fallback.
  EXPECT_EQ(exchange(served.port(), "GET / HTTP/1.1\n\n"), kFallback);
  // A peer that closes its side before the blank line gets the fallback at once.
  const auto started = Clock::now();
  Client closing(served.port());
  closing.send("GET / HTTP/1.1\r\n");
  closing.socket.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(closing.answer(), kFallback);
  EXPECT_LT(Clock::now() - started, 900ms);
  EXPECT_EQ(served.heads().size(), std::size(cases));
}

TEST(LoopbackRequestListener, AnswersComeLaterFromAnyThreadOrFallBack) {
  std::mutex mutex;
  std::vector<RequestReply> held;
  Served served(Served::short_limits(), [&](RequestHead& head, RequestReply& reply) {
    if (head.bytes.starts_with("GET /now")) return reply.send("now");
    if (head.bytes.starts_with("GET /drop")) return;  // the reply goes with the handler's copy
    std::lock_guard lock(mutex);
    held.push_back(std::move(reply));
  });
  EXPECT_EQ(exchange(served.port(), "GET /now HTTP/1.1\r\n\r\n"), "now");
  auto started = Clock::now();
  EXPECT_EQ(exchange(served.port(), "GET /drop HTTP/1.1\r\n\r\n"), kFallback);
  EXPECT_LT(Clock::now() - started, 900ms) << "a dropped answer is the fallback at once";

  auto later =
      std::async(std::launch::async, [&] { return exchange(served.port(), "GET /later HTTP/1.1\r\n\r\n"); });
  std::thread answering([&] {
    for (;;) {
      std::this_thread::sleep_for(10ms);
      std::lock_guard lock(mutex);
      if (held.empty()) continue;
      held.back().send("later");
      held.pop_back();
      return;
    }
  });
  EXPECT_EQ(later.get(), "later");
  answering.join();

  // No answer within the answer time-out: the fallback; an answer after it is ignored.
  started = Clock::now();
  EXPECT_EQ(exchange(served.port(), "GET /never HTTP/1.1\r\n\r\n"), kFallback);
  EXPECT_GE(Clock::now() - started, 1000ms);
  std::lock_guard lock(mutex);
  ASSERT_EQ(held.size(), 1u);
  held.back().send("too late");
}

TEST(LoopbackRequestListener, IdleConnectionsNeitherHoldUpOthersNorLockThePort) {
  RequestListenerLimits limits = Served::short_limits();
  limits.head_timeout = 5000ms;
  limits.max_connections = 16;
  Served served(limits);
  // More idle connections than the limit: the oldest make room, the request is answered at once.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<Client>(served.port()));
  const auto started = Clock::now();
  EXPECT_EQ(exchange(served.port(), "GET / HTTP/1.1\r\n\r\n"), "got 18");
  EXPECT_LT(Clock::now() - started, 1000ms);
  // The oldest were closed without an answer; the newest still wait.
  EXPECT_EQ(idle.front()->answer(), "");
  idle.back()->socket.non_blocking(true);
  char byte = 0;
  boost::system::error_code ec;
  idle.back()->socket.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

TEST(LoopbackRequestListener, StopClosesThePortAndTheIdleButFinishesAnswers) {
  std::promise<RequestReply> pending;
  auto served = std::make_unique<Served>(Served::short_limits(), [&](RequestHead&, RequestReply& reply) {
    pending.set_value(std::move(reply));
  });
  const std::uint16_t port = served->port();
  Client idle(port);
  Client asking(port);
  asking.send("GET / HTTP/1.1\r\n\r\n");
  RequestReply reply = pending.get_future().get();
  served->listener().stop();
  // The port is free again at once; the idle connection is closed without an answer, the
  // answer on its way is still written.
  auto again = LoopbackRequestListener::bind({port});
  EXPECT_TRUE(again.ok()) << (again.ok() ? "" : again.error().message());
  EXPECT_EQ(idle.answer(), "");
  reply.send("answered");
  EXPECT_EQ(asking.answer(), "answered");
  served.reset();

  // A deadline stops the serving as stop() does; stop() before serve() makes serve() return.
  auto bound = LoopbackRequestListener::bind({0});
  ASSERT_TRUE(bound.ok());
  const auto started = Clock::now();
  (*bound)->serve([](RequestHead, RequestReply) {}, Served::short_limits(), "", Clock::now() + 200ms);
  EXPECT_GE(Clock::now() - started, 200ms);
  auto stopped_first = LoopbackRequestListener::bind({0});
  ASSERT_TRUE(stopped_first.ok());
  (*stopped_first)->stop();
  (*stopped_first)->serve([](RequestHead, RequestReply) {}, Served::short_limits(), "");
}

}  // namespace
}  // namespace corvane::net
