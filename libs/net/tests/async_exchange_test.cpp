// Exchanges on an event loop, against loopback peers: what the reader receives, how failures end
// it, the read-ahead bound, abandoning, and pooled connections. Plain http runs on the loop's own
// sockets, https (and anything through a proxy) through libcurl.
#include "net/async_exchange.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "net/http_server.h"
#include "net/net_error.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/testing/program_run.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wine.h"
#include "quick_client.h"
#include "testkit/heap_usage.h"
#include "testkit/http_fake.h"
#include "testkit/scripted_peer.h"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using testkit::FakeHttpServer;
using testkit::FakeReply;
using Clock = std::chrono::steady_clock;

// An io_context run by several threads: the exchange must keep its own work in order. With one
// thread it is a loop of its own (as the proxy's are): the exchange runs on it directly.
class Loop {
 public:
  explicit Loop(int threads = 4)
      : context_(threads == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
        work_(asio::make_work_guard(context_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~Loop() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }
  asio::any_io_executor executor() { return context_.get_executor(); }

  // Runs the work on the loop and waits for its result.
  template <typename T>
  T run(asio::awaitable<T> work) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(context_, std::move(work), [&done](std::exception_ptr error, T value) {
      if (error) {
        done.set_exception(error);
      } else {
        done.set_value(std::move(value));
      }
    });
    return result.get();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// What a reader saw: one line per piece ("head 201", "data <text>", "end", "error <kind>").
asio::awaitable<std::vector<std::string>> read_all(std::shared_ptr<AsyncExchange> exchange,
                                                   bool protocol = false, std::string* failure = nullptr) {
  std::vector<std::string> seen;
  for (;;) {
    auto piece = co_await exchange->next(5s);
    if (!piece) {
      seen.push_back("idle");
      co_return seen;
    }
    if (auto* head = std::get_if<ExchangeHead>(&*piece)) {
      seen.push_back("head " + std::to_string(head->status) + " " +
                     std::string(head->headers.get("content-type").value_or("")) +
                     (protocol ? " " + std::string(head->headers.get("x-protocol").value_or("")) : ""));
    } else if (auto* data = std::get_if<std::string>(&*piece)) {
      seen.push_back("data " + *data);
    } else if (std::holds_alternative<ExchangeEnd>(*piece)) {
      seen.push_back("end");
      co_return seen;
    } else {
      const Error& error = std::get<Error>(*piece);
      seen.push_back(std::string("error ") + net_error_kind_name(net_error_kind(error)));
      if (failure != nullptr) *failure = error.message();
      co_return seen;
    }
  }
}

TEST(AsyncExchangeTest, TheReaderGetsTheHeadEachPieceAndTheEnd) {
  auto fake = FakeHttpServer::start();
  ASSERT_NE(fake, nullptr);
  FakeReply stream;
  stream.status = 201;
  stream.headers.add("Content-Type", "text/event-stream");
  stream.chunks = {"one", "two", "three"};
  stream.chunk_interval = 30ms;
  fake->on("POST", "/events", stream);
  fake->on("GET", "/empty", FakeReply::text(204, ""));
  Loop loop;

  // A borrowed body, kept alive by the exchange.
  auto body = std::make_shared<const std::string>("{\"stream\":true}");
  HttpRequest post;
  post.method = "POST";
  post.url = fake->url("/events");
  post.headers.add("Content-Type", "application/json");
  post.body = std::span<const char>(body->data(), body->size());
  auto exchange = AsyncExchange::start(loop.executor(), HttpClient(quick()), std::move(post), body);
  body.reset();
  EXPECT_EQ(loop.run(read_all(exchange)), (std::vector<std::string>{"head 201 text/event-stream", "data one",
                                                                    "data two", "data three", "end"}));
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(fake->requests()[0].body, "{\"stream\":true}");

  // A reply without a body still has its head before the end; later calls say it has ended.
  HttpRequest get;
  get.url = fake->url("/empty");
  auto empty = AsyncExchange::start(loop.executor(), HttpClient(quick()), std::move(get));
  EXPECT_EQ(loop.run(read_all(empty)),
            (std::vector<std::string>{"head 204 text/plain; charset=utf-8", "end"}));
  EXPECT_EQ(loop.run(read_all(empty)), (std::vector<std::string>{"error other"}));
}

// A plain http exchange is spoken on the loop's own socket: the peer must receive what libcurl
// sends for the same request (the blocking client's), field for field.
TEST(AsyncExchangeTest, APlainRequestReachesThePeerAsLibcurlSendsIt) {
  auto fake = FakeHttpServer::start();
  ASSERT_NE(fake, nullptr);
  fake->on("POST", "/in", FakeReply::text(200, "ok"));
  fake->on("GET", "/in", FakeReply::text(200, "ok"));
  ClientOptions options = quick();
  options.user_agent = "corvane-test/1";
  struct Case {
    std::string method;
    std::string path;
    Headers headers;
    RequestBody body;
  };
  const std::vector<Case> cases = {
      {"GET", "/in?a=1&b=%20", {}, {}},
      {"POST", "/in", {{"Content-Type", "application/json"}, {"X-Empty", ""}}, std::string("{\"a\":1}")},
      {"POST", "/in", {{"Accept", "text/event-stream"}, {"User-Agent", "own"}}, std::string()},
  };
  Loop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpRequest request;
    request.method = c.method;
    request.url = fake->url(c.path);
    request.headers = c.headers;
    request.body = c.body;
    ASSERT_TRUE(HttpClient(options).send(request));
    EXPECT_EQ(loop.run(read_all(AsyncExchange::start(loop.executor(), HttpClient(options), request))).back(),
              "end");
    const auto seen = fake->requests();
    ASSERT_GE(seen.size(), 2u);
    const auto& by_curl = seen[seen.size() - 2];
    const auto& plain = seen.back();
    EXPECT_EQ(plain.method, by_curl.method);
    EXPECT_EQ(plain.target, by_curl.target);
    EXPECT_EQ(plain.body, by_curl.body);
    auto sorted = [](const Headers& headers) {
      std::vector<std::pair<std::string, std::string>> fields;
      for (const auto& [name, value] : headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        fields.emplace_back(std::move(lower), value);
      }
      std::sort(fields.begin(), fields.end());
      return fields;
    };
    EXPECT_EQ(sorted(plain.headers), sorted(by_curl.headers));
  }
}

TEST(AsyncExchangeTest, FailuresEndTheExchangeClassified) {
  auto fake = FakeHttpServer::start();
  ASSERT_NE(fake, nullptr);
  fake->on("GET", "/drop", FakeReply::drop_connection());
  FakeReply cut;
  cut.chunks = {"partial"};
  cut.cut_after_chunks = true;
  fake->on("GET", "/cut", cut);
  fake->on("GET", "/hang", FakeReply::hang_forever());
  std::uint16_t closed_port = 0;
  {
    auto closed = FakeHttpServer::start();
    closed_port = closed->port();
  }
  ClientOptions until_reply = quick();
  until_reply.response_timeout = 200ms;
  Loop loop;
  struct Case {
    std::string url;
    ClientOptions options;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/x", quick(), {"error connect"}},
      {fake->url("/drop"), quick(), {"error connection"}},
      {fake->url("/cut"), quick(), {"head 200 ", "data partial", "error connection"}},
      {"https://127.0.0.1:" + std::to_string(fake->port()) + "/tls", quick(), {"error tls"}},
      {"ftp://127.0.0.1/x", quick(), {"error invalid_url"}},
      {fake->url("/hang"), until_reply, {"error timeout"}},
      {fake->url("/hang"), quick(200ms), {"error timeout"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest request;
    request.url = c.url;
    EXPECT_EQ(
        loop.run(read_all(AsyncExchange::start(loop.executor(), HttpClient(c.options), std::move(request)))),
        c.seen);
  }
}

// A handler that writes 64 MiB in 64 KiB chunks as fast as the client takes them, counting the
// bytes its writes have handed to the socket.
Router flood_router(std::atomic<std::size_t>& written) {
  Router router;
  router.add_async("GET", "/flood",
                   [&written](const ServerRequest&, ResponseWriter& w) -> asio::awaitable<void> {
                     if (!(co_await w.begin_chunked(200, {}))) co_return;
                     const std::string piece(64 * 1024, 'x');
                     for (int i = 0; i < 1024; ++i) {
                       if (!(co_await w.write_chunk(piece))) co_return;
                       written += piece.size();
                     }
                     const Status ended = co_await w.end_chunked();
                     (void)ended;
                   });
  return router;
}

// GET /forever: a tick every 10 ms until a write fails, which sets `write_failed`.
void add_ticking_route(Router& router, std::atomic<bool>& write_failed) {
  router.add_async("GET", "/forever",
                   [&write_failed](const ServerRequest&, ResponseWriter& w) -> asio::awaitable<void> {
                     if (!(co_await w.begin_chunked(200, {}))) co_return;
                     for (;;) {
                       if (!(co_await w.write_chunk("tick\n"))) {
                         write_failed = true;
                         co_return;
                       }
                       asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
                       co_await pause.async_wait(asio::use_awaitable);
                     }
                   });
}

TEST(AsyncExchangeTest, AReaderThatFallsBehindHoldsTheTransferBack) {
  std::atomic<std::size_t> written{0};
  auto server = BackgroundHttpServer::start({}, flood_router(written));
  ASSERT_TRUE(server);
  Loop loop;
  HttpRequest request;
  request.url = (*server)->base_url() + "/flood";
  auto exchange = AsyncExchange::start(loop.executor(), HttpClient(quick(30s)), std::move(request));
  auto head = loop.run(exchange->next(5s));
  ASSERT_TRUE(head && std::holds_alternative<ExchangeHead>(*head));
  // The reader takes nothing for a while: the transfer stops reading once it holds its read-ahead,
  // and the server's writes stall when the sockets' buffers are full.
  std::size_t before = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    const std::size_t now = written.load();
    if (now == before && now > 0) break;
    before = now;
  }
  EXPECT_LT(written.load(), 32u * 1024 * 1024);
  // Once the reader goes on, everything arrives, in order and whole.
  auto rest = loop.run([](std::shared_ptr<AsyncExchange> exchange) -> asio::awaitable<std::size_t> {
    std::size_t bytes = 0;
    for (;;) {
      auto piece = co_await exchange->next(5s);
      if (!piece) co_return 0;
      if (auto* data = std::get_if<std::string>(&*piece)) {
        bytes += data->size();
        continue;
      }
      co_return std::holds_alternative<ExchangeEnd>(*piece) ? bytes : 0;
    }
  }(exchange));
  EXPECT_EQ(rest, 64u * 1024 * 1024);
}

TEST(AsyncExchangeTest, AbandoningEndsTheTransferAndTheWait) {
  std::atomic<bool> write_failed{false};
  Router router;
  add_ticking_route(router, write_failed);
  auto server = BackgroundHttpServer::start({}, std::move(router));
  ASSERT_TRUE(server);
  Loop loop;
  HttpRequest request;
  request.url = (*server)->base_url() + "/forever";
  auto exchange = AsyncExchange::start(loop.executor(), HttpClient(quick(30s)), std::move(request));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.run(exchange->next(5s)));

  // A wait in progress ends with the abandonment.
  auto waiting = std::async(std::launch::async, [&] { return loop.run(exchange->next(10s)); });
  std::this_thread::sleep_for(20ms);
  exchange->abandon();
  auto piece = waiting.get();
  ASSERT_TRUE(piece);
  // (It may have taken one more tick first.)
  if (std::holds_alternative<std::string>(*piece)) piece = loop.run(exchange->next(1s));
  ASSERT_TRUE(piece && std::holds_alternative<Error>(*piece));
  EXPECT_EQ(std::get<Error>(*piece).message(), "the reply's transfer was abandoned");
  // The server notices: the connection is gone.
  const auto started = Clock::now();
  while (!write_failed && Clock::now() - started < 5s) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(write_failed);
}

// A reader on the exchange's own one-thread loop is handed each piece from within the read that
// brought it, before the next read starts. It may end the exchange right there, or take all that
// is queued and go on: the transfer then neither reads on a closed connection nor twice at once.
TEST(AsyncExchangeTest, AReaderOnTheExchangesOwnLoopMayEndItOrDrainItWithinAPiece) {
  std::atomic<std::size_t> written{0};
  std::atomic<bool> write_failed{false};
  Router router = flood_router(written);
  add_ticking_route(router, write_failed);
  auto server = BackgroundHttpServer::start({}, std::move(router));
  ASSERT_TRUE(server);
  Loop loop(1);

  // Drained as the proxy's relay does: one wait, then whatever is queued; now and then a pause,
  // so that the transfer also gets its read-ahead ahead of the reader.
  HttpRequest flood;
  flood.url = (*server)->base_url() + "/flood";
  auto whole = AsyncExchange::start(loop.executor(), HttpClient(quick(30s)), std::move(flood));
  const std::size_t bytes =
      loop.run([](std::shared_ptr<AsyncExchange> exchange) -> asio::awaitable<std::size_t> {
        std::size_t total = 0;
        for (int round = 1;; ++round) {
          auto piece = co_await exchange->next(5s);
          while (piece) {
            if (auto* data = std::get_if<std::string>(&*piece)) {
              total += data->size();
            } else if (std::holds_alternative<ExchangeEnd>(*piece)) {
              co_return total;
            } else if (!std::holds_alternative<ExchangeHead>(*piece)) {
              co_return 0;
            }
            piece = exchange->try_next();
          }
          if (round % 256 == 0) {
            asio::steady_timer pause(co_await asio::this_coro::executor, 5ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
        }
      }(whole));
  EXPECT_EQ(bytes, 64u * 1024 * 1024);

  // Ended by the reader on its first piece of data.
  HttpRequest ticks;
  ticks.url = (*server)->base_url() + "/forever";
  auto ended = AsyncExchange::start(loop.executor(), HttpClient(quick(30s)), std::move(ticks));
  const bool abandoned = loop.run([](std::shared_ptr<AsyncExchange> exchange) -> asio::awaitable<bool> {
    for (;;) {
      auto piece = co_await exchange->next(5s);
      if (!piece || std::holds_alternative<Error>(*piece)) co_return false;
      if (std::holds_alternative<std::string>(*piece)) {
        exchange->abandon();
        co_return true;
      }
    }
  }(ended));
  ASSERT_TRUE(abandoned);
  const auto started = Clock::now();
  while (!write_failed && Clock::now() - started < 5s) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(write_failed);
}

TEST(AsyncExchangeTest, AWaitTimesOutOrIsCancelledAndTheExchangeGoesOn) {
  auto fake = FakeHttpServer::start();
  ASSERT_NE(fake, nullptr);
  fake->on("GET", "/late", FakeReply::text(200, "late").after(300ms));
  Loop loop;
  HttpRequest request;
  request.url = fake->url("/late");
  auto exchange = AsyncExchange::start(loop.executor(), HttpClient(quick()), std::move(request));
  EXPECT_FALSE(loop.run(exchange->next(50ms)));
  // A cancelled wait (the awaiting task lost a race) throws and takes nothing.
  using namespace asio::experimental::awaitable_operators;
  auto raced = loop.run([](std::shared_ptr<AsyncExchange> exchange) -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto outcome = co_await (exchange->next(10s) || timer.async_wait(asio::use_awaitable));
    co_return outcome.index();
  }(exchange));
  EXPECT_EQ(raced, 1u);
  EXPECT_EQ(loop.run(read_all(exchange)),
            (std::vector<std::string>{"head 200 text/plain; charset=utf-8", "data late", "end"}));
}

TEST(AsyncExchangeTest, APoolKeepsTheConnectionForTheNextExchange) {
  auto fake = FakeHttpServer::start();
  ASSERT_NE(fake, nullptr);
  fake->on("GET", "/small", FakeReply::text(200, "ok"));
  fake->on("GET", "/drop", FakeReply::drop_connection());
  ClientOptions pooled = quick();
  pooled.pool = std::make_shared<ConnectionPool>();
  Loop loop;
  auto exchange = [&](const std::string& path) {
    HttpRequest request;
    request.url = fake->url(path);
    return loop.run(read_all(AsyncExchange::start(loop.executor(), HttpClient(pooled), std::move(request))));
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange("/small").back(), "end");
  EXPECT_EQ(exchange("/drop").back(), "error connection");
  EXPECT_EQ(exchange("/small").back(), "end");
  // (libcurl sends a request that fails on a reused connection once more on a new one.)
  const auto seen = fake->requests();
  ASSERT_GE(seen.size(), 5u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(seen[i].remote_port, seen[0].remote_port) << i;
  // The failed exchange's connection was not kept.
  EXPECT_NE(seen.back().remote_port, seen[0].remote_port);
  EXPECT_NE(seen.back().remote_port, seen[seen.size() - 2].remote_port);
  pooled.pool.reset();  // closes the kept connection while the loop still runs
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The two ways an exchange runs, which a reader cannot tell apart: HTTP/1.1 on the loop's own
// socket, and libcurl (which a request with TCP keep-alive probes takes).
struct Engine {
  std::string name;
  ClientOptions options;
};
std::vector<Engine> engines(ClientOptions options) {
  ClientOptions by_curl = options;
  by_curl.tcp_keepalive_idle = 60s;
  return {{"socket", std::move(options)}, {"libcurl", std::move(by_curl)}};
}

std::string honest_answer(const testkit::ScriptedRequest& request) {
  const std::string body = "answer to " + request.target();
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A peer that lies about the framing of its answer in a way that never ends: the reader must give
// up after a bounded number of bytes, hold no more than that, and not send the request again.
// libcurl skips a chunk's extensions without holding them and without a bound: there only the
// exchange's time-out ends it.
TEST(AsyncExchangeTest, AnAnswerWhoseFramingNeverEndsIsGivenUpBounded) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<std::string> refused = {"error protocol"};
  const std::vector<std::string> refused_after_body = {"head 200 ", "data hello", "error protocol"};
  struct Case {
    std::string name;
    std::string bytes;
    std::string endless;
    std::vector<std::string> seen;
    std::vector<std::string> seen_by_libcurl;
  };
  const std::vector<Case> cases = {
      {"chunk extension", chunked + "5;name=", std::string(64 * 1024, 'a'), refused, {"error timeout"}},
      {"chunk size", chunked + "1", std::string(64 * 1024, '0'), refused, refused},
      {"trailer value", chunked + "5\r\nhello\r\n0\r\nX-Trailer: ", std::string(64 * 1024, 'b'),
       refused_after_body, refused_after_body},
      {"trailer fields", chunked + "5\r\nhello\r\n0\r\n", repeated("X-T: 1\r\n", 8 * 1024),
       refused_after_body, refused_after_body},
      {"header value", "HTTP/1.1 200 OK\r\nX-Long: ", std::string(64 * 1024, 'c'), refused, {"error other"}},
      {"header fields", "HTTP/1.1 200 OK\r\n", repeated("X-H: 1\r\n", 8 * 1024), refused, refused},
  };
  Loop loop;
  for (const auto& engine : engines(quick(2s))) {
    for (const auto& c : cases) {
      SCOPED_TRACE(engine.name + ": " + c.name);
      auto peer = testkit::ScriptedPeer::start([&](const testkit::ScriptedRequest&) {
        testkit::ScriptedAnswer answer;
        answer.bytes = c.bytes;
        answer.endless = c.endless;
        return answer;
      });
      ASSERT_NE(peer, nullptr);
      HttpRequest request;
      request.url = peer->url("/endless");
      const testkit::HeapPeakScope heap;
      auto seen =
          loop.run(read_all(AsyncExchange::start(loop.executor(), HttpClient(engine.options), request)));
      const auto& expected = engine.name == "libcurl" ? c.seen_by_libcurl : c.seen;
      EXPECT_EQ(seen, expected);
      // Above what the bounds let a reply hold (the fields of a whole head, a read), far below
      // what the endless part would take.
      EXPECT_LT(heap.peak_above_start(), 4u * 1024 * 1024);
      // The reader closed the connection soon: what the peer could write is what the sockets'
      // buffers took.
      if (expected.back() != "error timeout") {
        EXPECT_LT(peer->endless_bytes_written(), 16u * 1024 * 1024);
      }
      EXPECT_EQ(peer->requests().size(), 1u);
    }
  }
}

asio::awaitable<std::optional<ExchangePiece>> first_piece(std::shared_ptr<AsyncExchange> exchange) {
  co_return co_await exchange->next(5s);
}

// One field longer than a parser's fields object holds, in the head or as a trailer after the last
// chunk, fails its own exchange with the reason, whichever engine reads it; a field below the
// bound arrives whole. The loop goes on: the next exchange on it is answered.
TEST(AsyncExchangeTest, AFieldTooLongToHoldFailsItsExchangeAlone) {
  const std::string sixty_thousand(60000 - std::string_view("X-Long: ").size(), 'a');
  const std::string last_chunk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> seen;
    std::string failure;
    std::string failure_by_libcurl;  // which holds a trailer line in a buffer of 4096 bytes
  };
  const std::string field_over = "invalid reply (field over 64512 bytes)";
  const std::vector<Case> cases = {
      {"a field of 60,000 bytes",
       "HTTP/1.1 200 OK\r\nX-Long: " + sixty_thousand + "\r\nContent-Length: 2\r\n\r\nok",
       {"head 200 ", "data ok", "end"},
       "",
       ""},
      {"a field of 70,000 bytes",
       "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'a') + "\r\nContent-Length: 2\r\n\r\nok",
       {"error protocol"},
       field_over,
       field_over},
      {"a field folded over 4096 bytes",
       "HTTP/1.1 200 OK\r\nX-Folded: a\r\n" + repeated(" b\r\n", 3000) + "Content-Length: 2\r\n\r\nok",
       {"error protocol"},
       "invalid reply (folded field over 4096 bytes)",
       "invalid reply (folded field over 4096 bytes)"},
      {"a trailer of 102 KB",
       last_chunk + "X-Trailer: " + std::string(102000, 'b') + "\r\n\r\n",
       {"head 200 ", "data hello", "error protocol"},
       "invalid reply (trailer field over 64512 bytes)",
       "invalid reply (trailer line over 4096 bytes)"},
  };
  Loop loop;
  for (const auto& engine : engines(quick())) {
    for (const auto& c : cases) {
      SCOPED_TRACE(engine.name + ": " + c.name);
      auto peer = testkit::ScriptedPeer::start([&](const testkit::ScriptedRequest& request) {
        testkit::ScriptedAnswer answer;
        answer.bytes = request.target() == "/long" ? c.bytes : honest_answer(request);
        answer.close = true;
        return answer;
      });
      ASSERT_NE(peer, nullptr);
      HttpRequest request;
      request.url = peer->url("/long");
      std::string failure;
      auto exchange = AsyncExchange::start(loop.executor(), HttpClient(engine.options), std::move(request));
      EXPECT_EQ(loop.run(read_all(exchange, false, &failure)), c.seen);
      EXPECT_TRUE(failure.ends_with(engine.name == "libcurl" ? c.failure_by_libcurl : c.failure)) << failure;
      if (c.failure.empty()) {
        HttpRequest again;
        again.url = peer->url("/long");
        auto head =
            loop.run(first_piece(AsyncExchange::start(loop.executor(), HttpClient(engine.options), again)));
        ASSERT_TRUE(head && std::holds_alternative<ExchangeHead>(*head));
        EXPECT_EQ(std::get<ExchangeHead>(*head).headers.get("x-long").value_or(""), sixty_thousand);
      }
      HttpRequest next;
      next.url = peer->url("/next");
      EXPECT_EQ(loop.run(read_all(AsyncExchange::start(loop.executor(), HttpClient(engine.options), next))),
                (std::vector<std::string>{"head 200 text/plain", "data answer to /next", "end"}));
    }
  }
}

// A pooled connection on which something arrived while it was idle, or whose answer left bytes
// behind, is closed rather than reused: the next exchange gets its own answer, on a new
// connection. One that stayed quiet serves the next exchange.
TEST(AsyncExchangeTest, APooledConnectionOnWhichAnythingArrivedIsNotReused) {
  struct Case {
    std::string name;
    std::function<void(testkit::ScriptedAnswer&)> lie;  // to the first answer
    std::string first_ends;                             // the first exchange's last piece
    std::size_t second_connection;                      // the connection the second request came on
  };
  const std::vector<Case> cases = {
      {"quiet", [](testkit::ScriptedAnswer&) {}, "end", 1},
      {"an unsolicited second answer",
       [](testkit::ScriptedAnswer& answer) {
         answer.pause = 20ms;
         answer.later = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nunsought";
       },
       "end", 2},
      {"a stray newline",
       [](testkit::ScriptedAnswer& answer) {
         answer.pause = 20ms;
         answer.later = "\r\n";
       },
       "end", 2},
      {"end of stream while idle",
       [](testkit::ScriptedAnswer& answer) {
         answer.pause = 20ms;
         answer.close = true;
       },
       "end", 2},
      {"bytes after the answer",
       [](testkit::ScriptedAnswer& answer) {
         answer.bytes += "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nmore";
       },
       "end", 2},
      {"a length larger than sent",
       [](testkit::ScriptedAnswer& answer) {
         answer.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort";
         answer.close = true;
       },
       "error connection", 2},
  };
  Loop loop;
  for (const auto& engine : engines(quick())) {
    for (const auto& c : cases) {
      SCOPED_TRACE(engine.name + ": " + c.name);
      std::atomic<int> answered{0};
      auto peer = testkit::ScriptedPeer::start([&](const testkit::ScriptedRequest& request) {
        testkit::ScriptedAnswer answer;
        answer.bytes = honest_answer(request);
        if (answered++ == 0) c.lie(answer);
        return answer;
      });
      ASSERT_NE(peer, nullptr);
      ClientOptions pooled = engine.options;
      pooled.pool = std::make_shared<ConnectionPool>();
      auto exchange = [&](const std::string& path) {
        HttpRequest request;
        request.url = peer->url(path);
        return loop.run(
            read_all(AsyncExchange::start(loop.executor(), HttpClient(pooled), std::move(request))));
      };
      EXPECT_EQ(exchange("/first").back(), c.first_ends);
      // Whatever the peer sends after its answer has arrived before the next exchange begins.
      ASSERT_TRUE(peer->wait_for_answers(1, 5s));
      EXPECT_EQ(exchange("/second"),
                (std::vector<std::string>{"head 200 text/plain", "data answer to /second", "end"}));
      const auto seen = peer->requests();
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[1].connection, c.second_connection);
      pooled.pool.reset();  // closes a kept connection while the loop still runs
    }
  }
}

// nginx on the host in front of a fake, speaking TLS and HTTP/2 with a certificate for localhost
// that the host's openssl made, relaying the fake's answers unbuffered (tests/tls_peer). A Windows
// program cannot start a host program under wine: there CTest starts the peer before this program
// and names its folder's parent in CORVANE_HOST_PEERS; here the test starts it.
class TlsPeer {
 public:
  explicit TlsPeer(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
#ifdef _WIN32
    const auto peers = platform::get_env("CORVANE_HOST_PEERS");
    if (!peers) {
      ADD_FAILURE() << "CORVANE_HOST_PEERS is not set: run the program through ctest, which starts its peer";
      return;
    }
    folder_ = platform::utf8_path(*peers) / "tls";
#else
    folder_ = own_ / "tls";
    auto started =
        platform::testing::run_program("/usr/bin/python3", {kTlsPeerScript, "start", folder_.string()});
    if (started.exit_code != 0) {
      ADD_FAILURE() << "tls_peer: " << started.err;
      return;
    }
    started_ = true;
#endif
    auto port = platform::read_file_bounded(folder_ / "port", 16);
    if (!port) {
      ADD_FAILURE() << "the peer's port: " << port.error().message();
      return;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(*port));
  }
#ifndef _WIN32
  ~TlsPeer() {
    if (started_)
      (void)platform::testing::run_program("/usr/bin/python3", {kTlsPeerScript, "stop", folder_.string()});
  }
#endif

  bool running() const {
    return port_ != 0;
  }
  // The URL of `path` at the fake, through the peer.
  std::string url(std::string_view host, std::string_view path) const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + "/upstream/" +
           std::to_string(upstream_port_) + std::string(path);
  }
  // Options that trust the peer's certificate, or another certificate for the same name.
  ClientOptions trusting() const {
    return with_ca_file("cert.pem");
  }
  ClientOptions trusting_another() const {
    return with_ca_file("other.pem");
  }

 private:
  ClientOptions with_ca_file(std::string_view name) const {
    ClientOptions options = quick();
    options.ca_file = platform::path_text(folder_ / std::string(name));
    return options;
  }

#ifndef _WIN32
  static constexpr const char* kTlsPeerScript = CORVANE_TLS_PEER_SCRIPT;
  platform::testing::TempFolder own_;
  bool started_ = false;
#endif
  std::uint16_t upstream_port_;
  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
};

FakeReply event_stream() {
  FakeReply stream;
  stream.headers.add("Content-Type", "text/event-stream");
  stream.chunks = {"one", "two", "three"};
  stream.chunk_interval = 30ms;
  return stream;
}

struct TlsCase {
  std::string url;
  ClientOptions options;
  std::vector<std::string> seen;
};

void expect_exchanges(const std::vector<TlsCase>& cases, bool protocol) {
  Loop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest request;
    request.url = c.url;
    auto exchange = AsyncExchange::start(loop.executor(), HttpClient(c.options), std::move(request));
    EXPECT_EQ(loop.run(read_all(exchange, protocol)), c.seen);
  }
}

TEST(AsyncExchangeTest, TlsWithTheCertificateVerified) {
  auto fake = FakeHttpServer::start();
  ASSERT_NE(fake, nullptr);
  fake->on("GET", "/events", event_stream());
  TlsPeer peer(fake->port());
  ASSERT_TRUE(peer.running());
  expect_exchanges(
      {
          // The pieces arrive one by one.
          {peer.url("localhost", "/events"),
           peer.trusting(),
           {"head 200 text/event-stream", "data one", "data two", "data three", "end"}},
          // A certificate for another name, or one that the trusted certificates do not vouch for,
          // is refused.
          {peer.url("127.0.0.1", "/events"), peer.trusting(), {"error tls"}},
          {peer.url("localhost", "/events"), peer.trusting_another(), {"error tls"}},
      },
      false);
}

TEST(AsyncExchangeTest, Http2OverTls) {
  CORVANE_SKIP_UNDER_WINE(
      "libcurl offers no ALPN under wine (its Schannel code turns it off there), so TLS "
      "connections speak HTTP/1.1");
  auto fake = FakeHttpServer::start();
  ASSERT_NE(fake, nullptr);
  fake->on("GET", "/events", event_stream());
  TlsPeer peer(fake->port());
  ASSERT_TRUE(peer.running());
  // nginx says which protocol it served.
  expect_exchanges({{peer.url("localhost", "/events"),
                     peer.trusting(),
                     {"head 200 text/event-stream HTTP/2.0", "data one", "data two", "data three", "end"}}},
                   true);
}

TEST(AsyncExchangeTest, TlsRefusesACertificateTheSystemStoreDoesNotVouchFor) {
  CORVANE_SKIP_UNDER_WINE(
      "wine's Schannel accepts a server certificate that no trusted root vouches for "
      "(libcurl leaves that check to Schannel when it has no CA file)");
  auto fake = FakeHttpServer::start();
  ASSERT_NE(fake, nullptr);
  fake->on("GET", "/events", event_stream());
  TlsPeer peer(fake->port());
  ASSERT_TRUE(peer.running());
  expect_exchanges({{peer.url("localhost", "/events"), quick(), {"error tls"}}}, false);
}

}  // namespace
}  // namespace corvane::net
