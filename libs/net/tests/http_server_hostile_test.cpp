// The loopback HTTP/1.1 server against peers that lie about framing: what stays bounded (the
// server's memory, the time until a real request is answered) and how each lie is answered.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.h"
#include "platform/testing/open_file_limit.h"
#include "raw_exchange.h"
#include "testkit/heap_usage.h"
#include "testkit/loopback_stream.h"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::string_view kChunkedHead =
    "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

Router echo_router() {
  Router router;
  router.add("*", "/echo", [](const ServerRequest& r) { return ServerResponse::text(200, "got " + r.body); });
  return router;
}

std::unique_ptr<BackgroundHttpServer> start(Router router, ServerOptions options) {
  auto server = BackgroundHttpServer::start(std::move(options), std::move(router));
  EXPECT_TRUE(server.ok()) << server.error().message();
  return server.ok() ? std::move(*server) : nullptr;
}

// Each peer streams up to 32 MiB of its lie (or sends a little and falls silent). The server must
// answer (or close) without holding more than a few buffers' worth, however much is sent: before
// the framing between chunks was bounded, each of the endless cases grew the server by every byte.
TEST(HttpServerHostileTest, PeersThatLieAboutFramingAreAnsweredWithinBoundedMemory) {
  ServerOptions options;
  options.max_body_bytes = 64 * kMiB;
  options.body_timeout = 500ms;
  options.linger_timeout = 200ms;
  auto server = start(echo_router(), options);
  ASSERT_NE(server, nullptr);

  struct Case {
    std::string name;
    testkit::LoopbackStream stream;
    std::string answer;  // the status line expected first, or empty: closed without an answer
  };
  const std::string head(kChunkedHead);
  const std::string oversized_trailers = "0\r\n" + std::string(options.max_header_bytes + 100, 't');
  const std::vector<Case> cases = {
      {"a chunk extension that never ends", {head + "1;", "e", 32 * kMiB, "", true}, "HTTP/1.1 400 "},
      {"a chunk size that never ends", {head, "1", 32 * kMiB, "", true}, "HTTP/1.1 400 "},
      {"an endless extension after a whole chunk",
       {head + "1\r\na\r\n2;x=", "v", 32 * kMiB, "", true},
       "HTTP/1.1 400 "},
      {"a chunk line over the bound sent whole",
       {head + "1;", "e", kServerMaxChunkLineBytes + 1, "\r\na\r\n0\r\n\r\n", true},
       "HTTP/1.1 400 "},
      {"a trailer field that never ends",
       {head + "0\r\nX-Trailer: ", "t", 32 * kMiB, "", true},
       "HTTP/1.1 431 "},
      {"a trailer section that never ends",
       {head + "0\r\n", "T: v\r\n", 32 * kMiB, "", true},
       "HTTP/1.1 431 "},
      {"trailers over the header limit sent whole",
       {head + "0\r\n", "T: v\r\n", options.max_header_bytes + 100, "\r\n", true},
       "HTTP/1.1 431 "},
      // 64 MiB announced, two bytes sent, then silence: nothing is reserved for the rest, and the
      // body's deadline ends the connection.
      {"a length larger than sent",
       {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\nab", "", 0, "", false},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [outcome, grown] = testkit::with_heap_peak(
        [&] { return testkit::stream_to_loopback(server->port(), c.stream, 10'000ms); });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->closed_by_server);
    if (c.answer.empty()) {
      EXPECT_EQ(outcome->received, "");
    } else {
      EXPECT_EQ(outcome->received.substr(0, c.answer.size()), c.answer) << outcome->received.substr(0, 200);
    }
    // A few buffers of the connection: its read buffer, the first reservation of a body.
    EXPECT_LT(grown, 4 * kMiB) << "sent " << outcome->sent << " bytes";
  }
  // Honest chunked requests with extensions and trailers within the bounds still go through.
  const auto honest = raw_exchange(
      server->port(), head + "3;name=" + std::string(100, 'v') + "\r\nabc\r\n0\r\nT: v\r\n\r\n", 2s);
  EXPECT_NE(honest.received.find("got abc"), std::string::npos) << honest.received;
}

// The parser's fields object holds a field of at most 64 KiB and throws for a longer one. A single
// field beyond that, in a request's head (where the header limit lies above 64 KiB) or in the
// trailers of a chunked body, is answered like any head or trailer section over the limit, and the
// server goes on. (Before, a trailer field that reached the parser whole ended its connection
// without an answer, and a head field ended the process.)
TEST(HttpServerHostileTest, AFieldTooLongForTheParserIsAnsweredAsOversized) {
  constexpr std::size_t kLongField = 70'000;
  // The head has come (the head check saw it): the rest of the request follows in a second write.
  struct Heads {
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;
  };
  auto heads = std::make_shared<Heads>();
  auto start_counting = [&](ServerOptions options) {
    Router router = echo_router();
    router.set_head_check([heads](const ServerRequest&) -> std::optional<ServerResponse> {
      {
        std::lock_guard lock(heads->mutex);
        ++heads->count;
      }
      heads->arrived.notify_all();
      return std::nullopt;
    });
    return start(std::move(router), options);
  };
  ServerOptions small;  // the default header limit, 16 KiB
  small.linger_timeout = 200ms;
  ServerOptions large = small;
  large.max_header_bytes = 256 * 1024;
  auto small_server = start_counting(small);
  auto large_server = start_counting(large);
  ASSERT_NE(small_server, nullptr);
  ASSERT_NE(large_server, nullptr);

  const std::string head(kChunkedHead);
  const std::string value(kLongField, 'v');
  struct Case {
    std::string name;
    BackgroundHttpServer* server;
    std::string first;
    std::string second;  // sent once the head has come; empty: everything in the first write
    std::string answer;  // the status line expected
  };
  const std::vector<Case> cases = {
      // The whole trailer section does not fit one read: the bound on what the parser leaves stops
      // it before it is parsed.
      {"a long trailer field in one write", small_server.get(), head + "0\r\nX-Long: " + value + "\r\n\r\n",
       "", "HTTP/1.1 431 "},
      // Within the bound after the first read, and whole after the second: it reaches the parser.
      {"a long trailer field in two writes", small_server.get(),
       head + "0\r\nX-Long: " + value.substr(0, 8000), value.substr(8000) + "\r\n\r\n", "HTTP/1.1 431 "},
      {"a long trailer field under a large header limit", large_server.get(),
       head + "0\r\nX-Long: " + value + "\r\n\r\n", "", "HTTP/1.1 431 "},
      {"a long head field under a large header limit", large_server.get(),
       "GET /echo HTTP/1.1\r\nHost: x\r\nX-Long: " + value + "\r\n\r\n", "", "HTTP/1.1 431 "},
      // The large limit still takes heads and trailers above 64 KiB made of shorter fields.
      {"long heads and trailers of shorter fields", large_server.get(),
       "POST /echo HTTP/1.1\r\nHost: x\r\nA: " + value.substr(0, 40'000) +
           "\r\nB: " + value.substr(0, 40'000) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nC: " + value.substr(0, 40'000) +
           "\r\nD: " + value.substr(0, 40'000) + "\r\n\r\n",
       "", "HTTP/1.1 200 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int seen = 0;
    {
      std::lock_guard lock(heads->mutex);
      seen = heads->count;
    }
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), c.server->port()));
    asio::write(socket, asio::buffer(c.first));
    if (!c.second.empty()) {
      std::unique_lock lock(heads->mutex);
      ASSERT_TRUE(heads->arrived.wait_for(lock, 10s, [&] { return heads->count > seen; }));
      lock.unlock();
      asio::write(socket, asio::buffer(c.second));
    }
    std::string received;
    bool closed = false;
    boost::asio::async_read(socket, boost::asio::dynamic_buffer(received),
                            [&](boost::system::error_code ec, std::size_t) {
                              closed = ec == asio::error::eof || ec == asio::error::connection_reset;
                            });
    context.run_for(c.answer.ends_with("200 ") ? 2s : 10s);
    EXPECT_EQ(received.substr(0, c.answer.size()), c.answer) << received.substr(0, 200);
    if (!c.answer.ends_with("200 ")) {
      EXPECT_TRUE(closed);
    }
    // The server goes on.
    const auto after =
        raw_exchange(c.server->port(), "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2s);
    EXPECT_NE(after.received.find("got "), std::string::npos) << after.received;
  }
}

// The body refusal decides how a body that cannot be read whole is answered; the head check still
// comes first, and nothing of a refused body is read into memory.
TEST(HttpServerHostileTest, BodiesThatCannotBeReadWholeGetTheRoutersRefusal) {
  struct Refused {
    BodyFault fault;
    std::string detail;
  };
  auto refusals = std::make_shared<std::vector<Refused>>();
  auto mutex = std::make_shared<std::mutex>();
  Router router = echo_router();
  router.set_head_check([](const ServerRequest& head) -> std::optional<ServerResponse> {
    if (head.header("x-key") == "good") return std::nullopt;
    return ServerResponse::text(401, "no key");
  });
  router.set_body_refusal([refusals, mutex](const ServerRequest& head, BodyFault fault,
                                            const std::string& detail) -> std::optional<ServerResponse> {
    std::lock_guard lock(*mutex);
    refusals->push_back({fault, detail});
    EXPECT_TRUE(head.body.empty());
    EXPECT_TRUE(head.body_follows);
    return ServerResponse::text(413, fault == BodyFault::too_large ? "too large" : "incomplete");
  });
  ServerOptions options;
  options.max_body_bytes = 1000;
  options.body_timeout = 300ms;
  options.linger_timeout = 200ms;
  auto server = start(std::move(router), options);
  ASSERT_NE(server, nullptr);

  struct Case {
    std::string name;
    testkit::LoopbackStream stream;
    std::string answer;  // the end of the answer
    std::optional<BodyFault> fault;
    std::string detail;  // a part of the refusal's detail
  };
  const std::string keyed = "POST /echo HTTP/1.1\r\nHost: x\r\nx-key: good\r\n";
  const std::vector<Case> cases = {
      {"an announced length over the limit, without the key",
       {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", "", 0, "", false},
       "no key",
       std::nullopt,
       ""},
      {"an announced length over the limit, asking to continue",
       {keyed + "Content-Length: 1001\r\nExpect: 100-continue\r\n\r\n", "", 0, "", false},
       "too large",
       BodyFault::too_large,
       "announced length of 1001 bytes exceeds the limit of 1000"},
      {"a chunked body growing over the limit",
       {keyed + "Transfer-Encoding: chunked\r\n\r\n", "64\r\n" + std::string(100, 'c') + "\r\n", 2000, "",
        true},
       "too large",
       BodyFault::too_large,
       "chunked body exceeds the limit of 1000"},
      {"a body whose sender stops half-way and shuts its side",
       {keyed + "Content-Length: 800\r\n\r\n", "h", 400, "", true},
       "incomplete",
       BodyFault::incomplete,
       "400 of 800 bytes arrived: the connection ended"},
      {"a body that stalls past the body's deadline",
       {keyed + "Content-Length: 800\r\n\r\n", "h", 400, "", false},
       "incomplete",
       BodyFault::incomplete,
       "400 of 800 bytes arrived: the body did not arrive within 300 ms"},
      {"a chunked body that stops before its last chunk",
       {keyed + "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n", "", 0, "", true},
       "incomplete",
       BodyFault::incomplete,
       "stopped before its last chunk: the connection ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(*mutex);
      refusals->clear();
    }
    const auto outcome = testkit::stream_to_loopback(server->port(), c.stream, 5'000ms);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->closed_by_server);
    EXPECT_TRUE(outcome->received.ends_with(c.answer)) << outcome->received;
    // No invitation to send a body that is refused already.
    EXPECT_EQ(outcome->received.find("100 Continue"), std::string::npos) << outcome->received;
    std::lock_guard lock(*mutex);
    if (!c.fault) {
      EXPECT_TRUE(refusals->empty());
      continue;
    }
    ASSERT_EQ(refusals->size(), 1u);
    EXPECT_EQ(refusals->front().fault, *c.fault);
    EXPECT_NE(refusals->front().detail.find(c.detail), std::string::npos) << refusals->front().detail;
  }
}

// Silent connections fill the server up to its cap (nothing sent, half a head, an HTTP/2 preface
// without streams); a real request still gets in and is answered at once: the oldest connection
// still waiting for its head makes room for it. (Before, a connection at the cap was closed as soon
// as it was accepted, and the silent ones held their places for the whole head time-out.)
TEST(HttpServerHostileTest, ACrowdOfSilentConnectionsGivesWayToARealRequest) {
  constexpr std::size_t kCap = 64;
  constexpr std::size_t kCrowd = 3 * kCap;
  const std::uint64_t limit = platform::testing::raise_open_file_limit(2 * kCrowd + 256);
  if (limit < 2 * kCrowd + 256) GTEST_SKIP() << "the open-file limit (" << limit << ") is too low";
  Router router;
  router.add("GET", "/", [](const ServerRequest&) { return ServerResponse::text(200, "real"); });
  ServerOptions options;
  options.max_connections = kCap;
  // Far longer than the test: only making room lets the request in.
  options.head_timeout = 60s;
  auto server = start(std::move(router), options);
  ASSERT_NE(server, nullptr);

  asio::io_context context;
  std::vector<tcp::socket> crowd;
  const std::string kinds[] = {"", "GET / HTTP/1.1\r\nHost: x\r\n", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"};
  for (std::size_t i = 0; i < kCrowd; ++i) {
    tcp::socket& socket = crowd.emplace_back(context);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    const std::string& sent = kinds[i % std::size(kinds)];
    if (!sent.empty()) asio::write(socket, asio::buffer(sent));
  }
  // The server has taken all of them in and closed the oldest: as many are open as it allows (for
  // a moment one more, while an evicted connection closes).
  for (int i = 0; i < 500 && server->server().connection_count() != kCap; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->server().connection_count(), kCap);

  const auto answer =
      raw_exchange(server->port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 20s);
  EXPECT_TRUE(answer.received.ends_with("real")) << answer.received;
  // Answered long before any head time-out could have freed a place.
  EXPECT_LT(answer.elapsed, 10s);
}

// At the cap the server closes the oldest connection still waiting for its head, but one whose
// head has arrived meanwhile is not waiting any more: its request is served. Here the head
// arrives while the connection's event loop is held, so that the eviction and the head meet on
// the loop at once. (Before, the eviction closed it: the request went unanswered, and when the
// read had already taken the head, the handler even ran for an answer that could not be sent.)
TEST(HttpServerHostileTest, AConnectionChosenToMakeRoomIsServedWhenItsHeadHasArrived) {
  asio::io_context loop(1);
  auto work = asio::make_work_guard(loop);
  std::thread runner([&] { loop.run(); });
  std::atomic<int> served{0};
  Router router;
  router.add("POST", "/note", [&served](const ServerRequest&) {
    ++served;
    return ServerResponse::text(200, "noted");
  });
  ServerOptions options;
  options.max_connections = 1;
  options.connection_executors = {loop.get_executor()};
  auto server = start(std::move(router), options);
  ASSERT_NE(server, nullptr);

  asio::io_context client;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server->port());
  tcp::socket first(client);
  first.connect(endpoint);
  const std::string request = "POST /note HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  auto read_answer = [&](tcp::socket& socket) {
    std::string received;
    std::function<void()> more;
    std::array<char, 4096> piece{};
    more = [&] {
      socket.async_read_some(asio::buffer(piece), [&](boost::system::error_code ec, std::size_t n) {
        received.append(piece.data(), n);
        if (!ec && !received.ends_with("noted")) more();
      });
    };
    more();
    client.restart();
    client.run_for(5s);
    return received;
  };
  // A first exchange: the connection is then idle, waiting for its next head.
  asio::write(first, asio::buffer(request));
  ASSERT_TRUE(read_answer(first).ends_with("noted"));

  // The loop is held while the next head arrives and a newcomer at the cap asks for room.
  std::promise<void> held;
  std::promise<void> release;
  auto released = release.get_future().share();
  asio::post(loop, [&held, released] {
    held.set_value();
    released.wait_for(10s);
  });
  held.get_future().wait();
  asio::write(first, asio::buffer(request));
  tcp::socket second(client);
  second.connect(endpoint);
  for (int i = 0; i < 500 && server->server().connection_count() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->server().connection_count(), 2u);
  release.set_value();

  EXPECT_TRUE(read_answer(first).ends_with("noted"));
  EXPECT_EQ(served.load(), 2);
  server->stop();
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace corvane::net
