#include "platform/idle_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <thread>

namespace corvane::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Whether the socket stops being quiet within a few seconds (what the peer sent may take a moment
// to arrive).
bool turns_unquiet(std::uintptr_t native) {
  for (int i = 0; i < 500; ++i) {
    if (!idle_socket_is_quiet(native)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(IdleSocket, QuietUntilBytesOrTheEndOfTheStreamArriveAndNothingIsTaken) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  tcp::socket peer(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(peer);
  const auto native = static_cast<std::uintptr_t>(client.native_handle());
  EXPECT_TRUE(idle_socket_is_quiet(native));

  // A stray byte: the socket is not fit, and the byte is still there to be read.
  asio::write(peer, asio::buffer("\n", 1));
  EXPECT_TRUE(turns_unquiet(native));
  char byte = 0;
  asio::read(client, asio::buffer(&byte, 1));
  EXPECT_EQ(byte, '\n');
  EXPECT_TRUE(idle_socket_is_quiet(native));

  // The peer's end of the stream.
  peer.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(turns_unquiet(native));
  boost::system::error_code ec;
  EXPECT_EQ(client.read_some(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace corvane::platform
