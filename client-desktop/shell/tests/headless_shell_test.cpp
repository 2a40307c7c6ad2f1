#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json.h"
#include "platform/file_system.h"
#include "platform/testing/open_file_limit.h"
#include "platform/testing/temp_folder.h"
#include "shell/headless_shell.h"
#include "testkit/heap_usage.h"
#include "testkit/loopback_stream.h"

namespace corvane::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

AppContext test_context() {
  AppContext context;
  context.identifier = "com.corvane.test";
  context.windows.push_back(WindowConfig{});
  context.assets = [](std::string_view path) {
    // The page is a file the resolver keeps, as the interface's files are.
    static const auto page = std::make_shared<const std::string>("<!doctype html><title>t</title>");
    AssetResponse response;
    if (path == "/" || path == "/index.html") {
      response.status = 200;
      response.content_type = "text/html; charset=utf-8";
      response.headers.emplace_back("Content-Security-Policy", "default-src 'self'");
      response.shared_body = page;
    }
    return response;
  };
  return context;
}

// Runs a headless application on its own thread (standing in for the main thread).
class HeadlessRun {
 public:
  explicit HeadlessRun(AppBuilder builder) {
    endpoint_file_ = folder_ / "endpoint.json";
    HeadlessOptions options;
    options.endpoint_file = endpoint_file_;
    result_ = std::async(std::launch::async, [options, builder = std::move(builder)]() mutable {
      return make_headless_shell(options)->run(std::move(builder), test_context(), {"test"});
    });
    for (int i = 0; i < 500 && !platform::path_exists(endpoint_file_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto text = platform::read_file_bounded(endpoint_file_, 4096);
    if (!text) throw std::runtime_error("no endpoint file");
    auto json = nlohmann::json::parse(*text);
    url_ = json["url"].get<std::string>();
    port_ = json["port"].get<int>();
    token_ = url_.substr(url_.find("#bridge-token=") + 14);
  }
  Result<int> wait() { return result_.get(); }

  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  int port() const { return port_; }
  std::string origin() const { return "http://corvane.localhost:" + std::to_string(port_); }

 private:
  platform::testing::TempFolder folder_;
  std::filesystem::path endpoint_file_;
  std::future<Result<int>> result_;
  std::string url_, token_;
  int port_ = 0;
};

struct Client {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};

  // Returns the HTTP status of a refused handshake, 101 on success.
  int connect(int port, const std::string& token, const std::string& origin) {
    tcp::resolver resolver(io);
    beast::get_lowest_layer(ws).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& request) { request.set(http::field::origin, origin); }));
    websocket::response_type response;
    beast::error_code ec;
    ws.handshake(response, "corvane.localhost:" + std::to_string(port), "/__bridge?token=" + token, ec);
    return static_cast<int>(response.result_int());
  }
  nlohmann::json call(int id, const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    ws.write(
        asio::buffer(nlohmann::json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
    return read();
  }
  nlohmann::json read() {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
  }
};

AppBuilder test_builder() {
  AppBuilder builder;
  builder.invoke_handler([](App& app, const CommandCall& call, Responder responder) {
    if (call.command == "echo") {
      responder.resolve(call.args);
    } else if (call.command == "raise") {
      // Answer from another thread, after sending an event to every page.
      std::thread([&app, responder] {
        (void)app.emit("vpn://state", Json{{"status", "Connected"}});
        responder.resolve(true);
      }).detach();
    } else if (call.command == "quit") {
      responder.resolve(nullptr);
      app.exit(7);
    } else {
      responder.reject("unknown command");
    }
  });
  return builder;
}

TEST(HeadlessShell, ServesTheInterfaceAndCarriesCommandsAndEventsOverTheBridge) {
  HeadlessRun run(test_builder());
  EXPECT_EQ(run.url().rfind("http://corvane.localhost:", 0), 0u);
  EXPECT_EQ(run.token().size(), 64u);

  auto get = [&](const char* target) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(run.port())));
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "corvane.localhost");
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response;
  };
  {
    // The page itself, with its headers.
    auto response = get("/");
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(response["Content-Security-Policy"], "default-src 'self'");
    EXPECT_EQ(response.body(), "<!doctype html><title>t</title>");
    // The icon a browser asks for by itself is "no content", not a failure on the page's console.
    EXPECT_EQ(get("/favicon.ico").result_int(), 204u);
    EXPECT_EQ(get("/missing.js").result_int(), 404u);
  }

  Client page, other;
  ASSERT_EQ(page.connect(run.port(), run.token(), run.origin()), 101);
  ASSERT_EQ(other.connect(run.port(), run.token(), run.origin()), 101);
  EXPECT_EQ(page.call(1, "echo", {{"aB", "中"}}),
            (nlohmann::json{{"type", "result"}, {"id", 1}, {"ok", true}, {"value", {{"aB", "中"}}}}));
  EXPECT_EQ(page.call(2, "nope"),
            (nlohmann::json{{"type", "result"}, {"id", 2}, {"ok", false}, {"error", "unknown command"}}));

  auto event = page.call(3, "raise");
  auto reply = page.read();
  if (event["type"] == "result") std::swap(event, reply);
  EXPECT_EQ(event, (nlohmann::json{
                       {"type", "event"}, {"event", "vpn://state"}, {"payload", {{"status", "Connected"}}}}));
  EXPECT_EQ(reply, (nlohmann::json{{"type", "result"}, {"id", 3}, {"ok", true}, {"value", true}}));
  EXPECT_EQ(other.read()["event"], "vpn://state");  // every page gets events

  EXPECT_EQ(page.call(4, "quit")["ok"], true);
  auto code = run.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
}

TEST(HeadlessShell, TheBridgeRefusesAForeignOriginAndClosesOnAnotherClientsToken) {
  HeadlessRun run(test_builder());
  Client foreign;
  EXPECT_EQ(foreign.connect(run.port(), run.token(), "http://evil.example:" + std::to_string(run.port())),
            403);
  // The page of a client this one replaced (another token, or none): let in only to be told so.
  for (const std::string& token : {std::string(64, 'a'), std::string()}) {
    Client stale;
    ASSERT_EQ(stale.connect(run.port(), token, run.origin()), 101);
    beast::error_code ec;
    stale.ws.write(asio::buffer(std::string(R"({"type":"invoke","id":1,"cmd":"quit","args":{}})")), ec);
    beast::flat_buffer buffer;
    stale.ws.read(buffer, ec);
    EXPECT_EQ(ec, beast::error_code(websocket::error::closed)) << ec.message();
    EXPECT_EQ(stale.ws.reason().code, kBridgeClientReplacedCloseCode);
    EXPECT_EQ(std::string_view(stale.ws.reason().reason.data(), stale.ws.reason().reason.size()),
              kBridgeClientReplacedReason);
  }
  // Nothing the stale pages sent ran: the client still answers, and ends only when told here.
  Client page;
  ASSERT_EQ(page.connect(run.port(), run.token(), run.origin()), 101);
  EXPECT_EQ(page.call(1, "echo", {{"still", "here"}})["value"], (nlohmann::json{{"still", "here"}}));
  page.call(2, "quit");
  EXPECT_EQ(*run.wait(), 7);
}

// The interface server takes no request bodies and gives way to a real request however many
// silent connections are open: a body (an endless chunk line, gigabytes announced) is refused as
// soon as the head has come, and at the cap the oldest silent connection makes room. (Before, the
// endless chunk line grew the shell by every byte sent, and 300 silent connections kept the page
// out for the head time-out.)
TEST(HeadlessShell, BodiesAndSilentCrowdsDoNotHoldTheInterfaceServer) {
  constexpr std::size_t kCrowd = 300;
  if (platform::testing::raise_open_file_limit(2 * kCrowd + 256) < 2 * kCrowd + 256)
    GTEST_SKIP() << "the open-file limit is too low for " << kCrowd << " connections";
  HeadlessRun run(test_builder());
  const auto port = static_cast<std::uint16_t>(run.port());
  struct Case {
    std::string name;
    testkit::LoopbackStream stream;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"an endless chunk extension",
       {"POST / HTTP/1.1\r\nHost: corvane.localhost\r\nTransfer-Encoding: chunked\r\n\r\n1;", "e",
        32u * 1024 * 1024, "", true},
       "HTTP/1.1 405 "},
      {"a body on GET",
       {"GET / HTTP/1.1\r\nHost: corvane.localhost\r\nContent-Length: 3221225472\r\n\r\n", "b", 1024 * 1024,
        "", false},
       "HTTP/1.1 413 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [outcome, grown] = testkit::with_heap_peak(
        [&] { return testkit::stream_to_loopback(port, c.stream, std::chrono::milliseconds(10'000)); });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->received.rfind(c.status_line, 0), 0u) << outcome->received.substr(0, 200);
    EXPECT_TRUE(outcome->closed_by_server);
    EXPECT_LT(grown, 4u * 1024 * 1024);
  }

  asio::io_context io;
  std::vector<tcp::socket> crowd;
  for (std::size_t i = 0; i < kCrowd; ++i) {
    crowd.emplace_back(io).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  const auto started = std::chrono::steady_clock::now();
  const auto page = testkit::stream_to_loopback(
      port, {"GET / HTTP/1.1\r\nHost: corvane.localhost\r\nConnection: close\r\n\r\n", "", 0, "", true},
      std::chrono::milliseconds(20'000));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->received.rfind("HTTP/1.1 200 ", 0), 0u) << page->received.substr(0, 200);
  // Long before a silent connection's head time-out (10 s) could have freed a place.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  Client bridge;
  ASSERT_EQ(bridge.connect(run.port(), run.token(), run.origin()), 101);
  bridge.call(1, "quit");
  EXPECT_EQ(*run.wait(), 7);
}

TEST(HeadlessShell, ASetupFailureEndsTheRunWithItsText) {
  AppBuilder builder;
  // The end hook sees what the run returns, while the application still exists.
  std::optional<Result<int>> seen;
  App* app = nullptr;
  builder.setup([&](App& running) -> Status {
    app = &running;
    return Error("broker down");
  });
  builder.on_end([&](const Result<int>& outcome) {
    seen = outcome;
    EXPECT_EQ(app->window_state(kMainWindow).ok(), true) << "the application is gone before its end hook";
  });
  auto result = make_headless_shell()->run(std::move(builder), test_context(), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to setup app: broker down");
  ASSERT_TRUE(seen.has_value());
  ASSERT_FALSE(*seen);
  EXPECT_EQ(seen->error(), result.error());
}

}  // namespace
}  // namespace corvane::shell
