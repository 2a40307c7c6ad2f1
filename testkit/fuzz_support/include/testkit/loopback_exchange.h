// Sends a client's bytes to a loopback server on one connection, closes the sending side and reads
// what comes back until the server closes or `wait` ends (for fuzz targets of servers).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace corvane::testkit {

// Connects `socket` to 127.0.0.1:`port`; false when no connection could be made within about a
// second (a fuzz target's hundreds of thousands of connections can use up the local ports for a
// moment; a gone server never comes back).
inline bool connect_to_loopback(boost::asio::ip::tcp::socket& socket, std::uint16_t port) {
  namespace asio = boost::asio;
  boost::system::error_code error;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (socket.is_open()) socket.close(error);
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
    if (!error) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// False when no connection could be made (see connect_to_loopback).
inline bool exchange_on_loopback(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds wait) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  if (!connect_to_loopback(socket, port)) return false;
  boost::system::error_code error;
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()), error);
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, error);
  std::array<char, 16 * 1024> buffer{};
  std::function<void()> read = [&] {
    socket.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t) {
      if (!ec) read();
    });
  };
  read();
  io.run_for(wait);
  return true;
}

}  // namespace corvane::testkit
