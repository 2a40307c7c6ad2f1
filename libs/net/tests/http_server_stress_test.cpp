// The loopback HTTP/1.1 server under a mix of well-formed requests from many clients at once:
// every request gets its whole, right answer. A request left without an answer fails the test
// after a bound far beyond any answer's time.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "net/http_server.h"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::size_t kRequestsPerServer = 2500;
constexpr std::size_t kClients = 12;
// Far beyond any answer here (a few milliseconds): only a request left unanswered reaches it.
constexpr auto kAnswerBound = 5s;

// The answer names the body's length and a hash of it.
std::string digest(std::string_view body) {
  std::uint64_t hash = 1469598103934665603ull;
  for (const unsigned char c : body) hash = (hash ^ c) * 1099511628211ull;
  return std::to_string(body.size()) + ":" + std::to_string(hash);
}

// A plain handler, one that goes to another executor and back before it answers, and one that
// streams its answer in chunks.
Router mix_router(asio::any_io_executor elsewhere) {
  Router router;
  router.add("*", "/plain", [](const ServerRequest& r) { return ServerResponse::text(200, digest(r.body)); });
  router.add_async("*", "/away",
                   [elsewhere](const ServerRequest& r, ResponseWriter& w) -> asio::awaitable<void> {
                     co_await asio::post(elsewhere, asio::use_awaitable);
                     ServerResponse response = ServerResponse::text(200, digest(r.body));
                     (void)co_await w.send(std::move(response));
                   });
  router.add_async("*", "/stream", [](const ServerRequest& r, ResponseWriter& w) -> asio::awaitable<void> {
    const std::string answer = digest(r.body);
    Headers headers{{"Content-Type", "text/plain"}};
    (void)co_await w.begin_chunked(200, std::move(headers));
    (void)co_await w.write_chunk(std::string_view(answer).substr(0, 2));
    (void)co_await w.write_chunk(std::string_view(answer).substr(2));
    (void)co_await w.end_chunked();
  });
  return router;
}

// One request of the mix: its bytes and how they are sent.
struct Request {
  std::string head;
  std::string body;  // as sent: chunked, or of announced length
  std::string content;
  bool expect = false;
  bool close = false;
};

Request make_request(std::mt19937& rng, bool pipelined) {
  static const char* const kPaths[] = {"/plain", "/away", "/stream"};
  Request r;
  std::size_t size = 0;
  switch (rng() % 6) {
    case 0:
      size = 1 + rng() % 16;
      break;
    case 1:
      size = 100 + rng() % 2'000;
      break;
    case 2:
      size = 10'000 + rng() % 60'000;
      break;
    // Over a read of the server (1 MiB) now and then.
    case 3:
      size = rng() % 8 == 0 ? 1'100'000 + rng() % 200'000 : 100'000 + rng() % 200'000;
      break;
    default:
      size = 0;
      break;
  }
  r.content.resize(size);
  for (char& c : r.content) c = static_cast<char>('a' + rng() % 26);
  const unsigned kind = rng() % 6;
  const bool get = kind == 0 && size == 0;
  const bool chunked = kind == 1 || kind == 2;
  r.expect = (kind == 2 || kind == 3) && !get;
  r.close = !pipelined && rng() % 8 == 0;
  r.head = std::string(get ? "GET " : "POST ") + kPaths[rng() % 3] + " HTTP/1.1\r\nHost: x\r\n";
  // Long heads, spread over reads.
  if (rng() % 6 == 0) r.head += "X-Filler: " + std::string(4'000 + rng() % 8'000, 'f') + "\r\n";
  if (chunked) {
    r.head += "Transfer-Encoding: chunked\r\n";
    for (std::size_t at = 0; at < size;) {
      const std::size_t piece = std::min<std::size_t>(size - at, 1 + rng() % 20'000);
      char line[32];
      std::snprintf(line, sizeof line, rng() % 4 == 0 ? "%zx;ext=v\r\n" : "%zx\r\n", piece);
      r.body += line;
      r.body.append(r.content, at, piece);
      r.body += "\r\n";
      at += piece;
    }
    r.body += rng() % 3 == 0 ? "0\r\nX-Trailer: t\r\n\r\n" : "0\r\n\r\n";
  } else if (!get) {
    r.head += "Content-Length: " + std::to_string(size) + "\r\n";  // 0 included
    r.body = r.content;
  }
  if (r.expect) r.head += "Expect: 100-continue\r\n";
  if (r.close) r.head += "Connection: close\r\n";
  r.head += "\r\n";
  return r;
}

// A blocking client whose every wait is bounded.
class Client {
 public:
  explicit Client(std::uint16_t port) : endpoint_(asio::ip::make_address("127.0.0.1"), port) {}

  bool open() const { return socket_.is_open(); }
  bool connect() {
    close();
    buffer_.clear();
    boost::system::error_code ec;
    socket_.connect(endpoint_, ec);
    return !ec;
  }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  // In pieces of random sizes, now and then with a short pause between them.
  bool write(std::string_view bytes, std::mt19937& rng, bool in_pieces) {
    boost::system::error_code ec;
    while (!ec && !bytes.empty()) {
      const std::size_t piece =
          in_pieces ? std::min<std::size_t>(bytes.size(), 1 + rng() % 30'000) : bytes.size();
      asio::write(socket_, asio::buffer(bytes.substr(0, piece)), ec);
      bytes.remove_prefix(piece);
      if (in_pieces && rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
    }
    return !ec;
  }
  // The next response (an interim 100 included), or a text saying why there was none.
  std::variant<http::response<http::string_body>, std::string> read() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(1024 * 1024);
    std::optional<boost::system::error_code> result;
    http::async_read(socket_, buffer_, parser,
                     [&](boost::system::error_code ec, std::size_t) { result = ec; });
    io_.restart();
    io_.run_for(kAnswerBound);
    if (!result) {
      close();
      io_.restart();
      io_.run();
      return std::string("no answer within the bound");
    }
    if (*result) return "the connection ended: " + result->message();
    return parser.release();
  }

 private:
  asio::io_context io_;
  tcp::endpoint endpoint_;
  tcp::socket socket_{io_};
  beast::flat_buffer buffer_;
};

// What went wrong with one request, with enough of it to tell which.
std::string describe(const Request& r, const std::string& what) {
  std::string head = r.head.substr(0, r.head.find("\r\nX-Filler"));
  for (std::size_t at; (at = head.find("\r\n")) != std::string::npos;) head.replace(at, 2, " | ");
  return head + " (" + std::to_string(r.content.size()) + " bytes): " + what;
}

// Sends `requests` requests from kClients clients at once; the failures.
std::vector<std::string> run_mix(std::uint16_t port, std::size_t requests) {
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (std::size_t t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(7919 * t + 17));
      Client client(port);
      auto fail = [&](const Request& r, const std::string& what) {
        std::lock_guard lock(mutex);
        failures.push_back(describe(r, what));
        client.close();
      };
      // The final answer to `r`, which must name its body.
      auto expect_answer = [&](const Request& r) {
        auto answer = client.read();
        if (auto* response = std::get_if<http::response<http::string_body>>(&answer);
            response && response->result_int() == 100 && r.expect) {
          answer = client.read();
        }
        if (auto* why = std::get_if<std::string>(&answer)) {
          fail(r, *why);
          return false;
        }
        const auto& response = std::get<http::response<http::string_body>>(answer);
        if (response.result_int() != 200 || response.body() != digest(r.content)) {
          fail(r, "answered " + std::to_string(response.result_int()) + " " + response.body());
          return false;
        }
        return true;
      };
      while (next.fetch_add(1) < requests) {
        // A new connection for about one request in four, else the one kept alive.
        if ((!client.open() || rng() % 4 == 0) && !client.connect()) {
          std::lock_guard lock(mutex);
          failures.push_back("no connection");
          continue;
        }
        const unsigned way = rng() % 4;
        if (way == 0) {
          // Pipelined: several requests written at once (their 100 Continue come unasked for).
          std::vector<Request> batch;
          std::string bytes;
          for (std::size_t i = 2 + rng() % 4; i > 0; --i) {
            batch.push_back(make_request(rng, true));
            bytes += batch.back().head + batch.back().body;
          }
          if (!client.write(bytes, rng, rng() % 2 == 0)) {
            fail(batch.front(), "the pipelined write failed");
            continue;
          }
          for (const Request& r : batch) {
            if (!expect_answer(r)) break;
          }
          continue;
        }
        const Request r = make_request(rng, false);
        if (r.expect && way == 1) {
          // Waits for the invitation before the body.
          if (!client.write(r.head, rng, false)) {
            fail(r, "writing the head failed");
            continue;
          }
          auto interim = client.read();
          auto* response = std::get_if<http::response<http::string_body>>(&interim);
          if (response == nullptr || response->result_int() != 100) {
            fail(r, response ? "answered " + std::to_string(response->result_int()) + " before the body"
                             : std::get<std::string>(interim));
            continue;
          }
          if (!client.write(r.body, rng, rng() % 2 == 0)) {
            fail(r, "writing the body failed");
            continue;
          }
        } else if (!client.write(r.head + r.body, rng, way == 2)) {
          fail(r, "the write failed");
          continue;
        }
        if (expect_answer(r) && r.close) client.close();
      }
    });
  }
  for (auto& c : clients) c.join();
  return failures;
}

class HttpServerStressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.max_body_bytes = 4 * 1024 * 1024;
    for (auto& loop : loops_) threads_.emplace_back([&loop] { loop.run(); });
  }
  void TearDown() override {
    for (auto& guard : guards_) guard.reset();
    for (auto& thread : threads_) thread.join();
  }

  void expect_all_answered(std::uint16_t port) {
    const auto failures = run_mix(port, kRequestsPerServer);
    for (std::size_t i = 0; i < failures.size() && i < 20; ++i) ADD_FAILURE() << failures[i];
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kRequestsPerServer << " requests failed";
  }

  // Single-threaded event loops: `elsewhere` for the handlers that go away, the others for
  // connections.
  std::array<asio::io_context, 3> loops_{asio::io_context(1), asio::io_context(1), asio::io_context(1)};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_{
      asio::make_work_guard(loops_[0]), asio::make_work_guard(loops_[1]), asio::make_work_guard(loops_[2])};
  std::vector<std::thread> threads_;
  asio::any_io_executor elsewhere() { return loops_[0].get_executor(); }
  ServerOptions options_;
};

// Connections on strands of an io_context that several threads run.
TEST_F(HttpServerStressTest, EveryRequestIsAnsweredOnStrandsOfSharedThreads) {
  auto server = BackgroundHttpServer::start(options_, mix_router(elsewhere()), 4);
  ASSERT_TRUE(server.ok()) << server.error().message();
  expect_all_answered((*server)->port());
}

// Connections spread over single-threaded loops (as the model proxy runs), accepted on another.
TEST_F(HttpServerStressTest, EveryRequestIsAnsweredOnSeveralEventLoops) {
  options_.connection_executors = {loops_[1].get_executor(), loops_[2].get_executor()};
  auto server = HttpServer::start(loops_[1].get_executor(), options_, mix_router(elsewhere()));
  ASSERT_TRUE(server.ok()) << server.error().message();
  expect_all_answered((*server)->port());
  (*server)->stop();
}

}  // namespace
}  // namespace corvane::net
