#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "net/http_server.h"

namespace corvane::net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Echoes one WebSocket message on the connection it took over.
asio::awaitable<void> echo_once(std::shared_ptr<websocket::stream<beast::tcp_stream>> ws,
                                http::request<http::string_body> request) {
  auto [accepted] = co_await ws->async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (accepted) co_return;
  beast::flat_buffer buffer;
  auto [read, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (read) co_return;
  ws->text(true);
  co_await ws->async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
  co_await ws->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
}

TEST(UpgradeRouteTest, AnUpgradeRequestHandsTheConnectionOverAndPlainRequestsAreRoutedAsUsual) {
  Router router;
  std::string seen_param;
  router.add_upgrade("/ws/{name}", [&](const ServerRequest& request, beast::tcp_stream stream,
                                       http::request<http::string_body> message) {
    seen_param = std::string(request.param("name"));
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream));
    asio::co_spawn(ws->get_executor(), echo_once(ws, std::move(message)), asio::detached);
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
