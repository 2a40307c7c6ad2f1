// A client that streams far more than it could hold in one buffer to a loopback server, in pieces
// that each repeat a text, while it reads whatever the server answers. Hostile-peer tests and the
// fuzz targets use it to send what a lying peer sends (a chunk line or a trailer section that
// never ends, a body shorter than announced) without keeping the stream in memory themselves.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "testkit/loopback_exchange.h"

namespace corvane::testkit {

// `text` repeated until `bytes` of it are sent (the last repetition cut).
struct StreamPiece {
  std::string text;
  std::uint64_t bytes = 0;
};

// The usual shape of a lie: a head, then one piece of filler over and over, then a tail.
struct LoopbackStream {
  std::string head;
  std::string filler;
  std::uint64_t filler_bytes = 0;
  std::string tail;
  // Shut the sending side once everything is sent; otherwise the connection stays open, silent.
  bool shut_after = true;

  std::vector<StreamPiece> pieces() const {
    return {{head, head.size()}, {filler, filler.empty() ? 0 : filler_bytes}, {tail, tail.size()}};
  }
};

struct LoopbackStreamOutcome {
  std::string received;    // the server's bytes, at most the first 64 KiB
  std::uint64_t sent = 0;  // bytes the server took
  bool closed_by_server = false;
  // From the connection until the server's first byte arrived or it closed; empty when neither.
  std::optional<std::chrono::steady_clock::duration> answered_after;
};

// Nothing when no connection could be made (see connect_to_loopback). Ends once the server has
// closed, or when `wait` has passed.
inline std::optional<LoopbackStreamOutcome> stream_to_loopback(std::uint16_t port,
                                                               const std::vector<StreamPiece>& pieces,
                                                               bool shut_after,
                                                               std::chrono::milliseconds wait) {
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kBlockBytes = 64 * 1024;
  constexpr std::size_t kKeptBytes = 64 * 1024;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  if (!connect_to_loopback(socket, port)) return std::nullopt;

  LoopbackStreamOutcome outcome;
  const auto started = Clock::now();
  std::size_t piece = 0;
  std::uint64_t piece_left = pieces.empty() ? 0 : pieces[0].bytes;
  // The current piece's text repeated to about a block, cut at a repetition's end so that
  // consecutive blocks join seamlessly.
  std::string block;
  auto fill_block = [&] {
    block.clear();
    const std::string& text = pieces[piece].text;
    if (text.empty()) return;
    do {
      block += text;
    } while (block.size() < kBlockBytes && block.size() < piece_left);
  };
  if (!pieces.empty()) fill_block();
  bool reading = true;
  bool writing = true;

  std::function<void()> write_next = [&] {
    while (piece < pieces.size() && (piece_left == 0 || block.empty())) {
      if (++piece < pieces.size()) {
        piece_left = pieces[piece].bytes;
        fill_block();
      }
    }
    if (piece >= pieces.size()) {
      writing = false;
      boost::system::error_code ignored;
      if (shut_after) socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      return;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece_left, block.size()));
    piece_left -= n;
    asio::async_write(socket, asio::buffer(block.data(), n),
                      [&](boost::system::error_code ec, std::size_t taken) {
                        outcome.sent += taken;
                        if (ec) {
                          writing = false;
                          return;
                        }
                        write_next();
                      });
  };
  std::string slice(16 * 1024, '\0');
  std::function<void()> read_next = [&] {
    socket.async_read_some(asio::buffer(slice), [&](boost::system::error_code ec, std::size_t n) {
      if (!outcome.answered_after && ec != asio::error::operation_aborted)
        outcome.answered_after = Clock::now() - started;
      if (ec) {
        reading = false;
        outcome.closed_by_server = ec == asio::error::eof || ec == asio::error::connection_reset;
        // The server is gone: a write it will never take ends now.
        boost::system::error_code ignored;
        socket.cancel(ignored);
        return;
      }
      const std::size_t keep = std::min(n, kKeptBytes - std::min(kKeptBytes, outcome.received.size()));
      outcome.received.append(slice.data(), keep);
      read_next();
    });
  };
  write_next();
  read_next();
  asio::steady_timer limit(io, wait);
  limit.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    boost::system::error_code ignored;
    socket.cancel(ignored);
    socket.close(ignored);
  });
  while (reading || writing) {
    if (io.run_one() == 0) break;
  }
  limit.cancel();
  boost::system::error_code ignored;
  socket.close(ignored);
  io.run();
  return outcome;
}

inline std::optional<LoopbackStreamOutcome> stream_to_loopback(std::uint16_t port, const LoopbackStream& plan,
                                                               std::chrono::milliseconds wait) {
  return stream_to_loopback(port, plan.pieces(), plan.shut_after, wait);
}

}  // namespace corvane::testkit
