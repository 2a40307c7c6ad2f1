#include <thread>

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "net/http_server.h"

namespace corvane::net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Echoes one WebSocket message on the connection it took over (blocking calls on a thread of its
// own: the test is about the hand-over, and the blocking forms compile much faster).
void echo_once(websocket::stream<beast::tcp_stream>& ws, const http::request<http::string_body>& request) {
  beast::error_code ec;
  ws.accept(request, ec);
  if (ec) return;
  beast::flat_buffer buffer;
  ws.read(buffer, ec);
  if (ec) return;
  ws.text(true);
  ws.write(buffer.data(), ec);
  if (ec) return;
  ws.close(websocket::close_code::normal, ec);
}

TEST(UpgradeRouteTest, AnUpgradeRequestHandsTheConnectionOverAndPlainRequestsAreRoutedAsUsual) {
  Router router;
  std::string seen_param;
  std::jthread echo;  // declared before the client, so it is joined after the client's socket closed
  router.add_upgrade("/ws/{name}", [&](const ServerRequest& request, beast::tcp_stream stream,
                                       http::request<http::string_body> message) {
    seen_param = std::string(request.param("name"));
    echo = std::jthread([stream = std::move(stream), message = std::move(message)]() mutable {
      websocket::stream<beast::tcp_stream> ws(std::move(stream));
      echo_once(ws, message);
    });
  });
  router.add("GET", "/ws/{name}", [](const ServerRequest&) { return ServerResponse::text(200, "plain"); });
  auto server = BackgroundHttpServer::start(ServerOptions{}, std::move(router));
  ASSERT_TRUE(server) << server.error().message();

  asio::io_context io;
  auto endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*server)->port());
  {
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(endpoint);
    ws.handshake("127.0.0.1", "/ws/bridge");
    ws.write(asio::buffer(std::string("hello")));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hello");
    EXPECT_EQ(seen_param, "bridge");
  }
  if (echo.joinable()) echo.join();
  {
    beast::tcp_stream stream(io);
    stream.connect(endpoint);
    http::request<http::empty_body> request{http::verb::get, "/ws/bridge", 11};
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    EXPECT_EQ(response.body(), "plain");
  }
  (*server)->stop();
}

}  // namespace
}  // namespace corvane::net
