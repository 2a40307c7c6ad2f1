// Tests only: one raw exchange with the server, bytes out and whatever comes back.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace corvane::net {

// Writes `bytes` on a fresh connection and reads until the server closes it or `limit` passes;
// `elapsed` counts from before the connection.
struct RawOutcome {
  std::string received;
  bool closed_by_server = false;
  std::chrono::steady_clock::duration elapsed{};
};
inline RawOutcome raw_exchange(std::uint16_t port, const std::string& bytes,
                               std::chrono::steady_clock::duration limit) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  // Noted before the server can see the connection: its timers start at the accept or at the
  // first bytes, which may come before a loaded machine returns from the write.
  const auto started = std::chrono::steady_clock::now();
  socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  boost::asio::write(socket, boost::asio::buffer(bytes));
  RawOutcome outcome;
  std::string buffer;
  boost::asio::async_read(socket, boost::asio::dynamic_buffer(buffer),
                          [&](boost::system::error_code ec, std::size_t) {
                            outcome.closed_by_server =
                                ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
                          });
  context.run_for(limit);
  outcome.elapsed = std::chrono::steady_clock::now() - started;
  outcome.received = buffer;
  return outcome;
}

}  // namespace corvane::net
