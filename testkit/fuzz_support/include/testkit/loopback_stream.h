// A client that streams far more than it could hold in one buffer to a loopback server: a head,
// then one piece of filler over and over, then a tail, while it reads whatever the server answers.
// Hostile-peer tests and the fuzz targets' streaming mode use it to send what a lying peer sends
// (a chunk line or a trailer section that never ends, a body shorter than announced) without
// keeping the stream in memory themselves.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace corvane::testkit {

struct LoopbackStream {
  std::string head;
  std::string filler;  // repeated until `filler_bytes` of it are sent (the last repetition cut)
  std::uint64_t filler_bytes = 0;
  std::string tail;
  // Shut the sending side once everything is sent; otherwise the connection stays open, silent.
  bool shut_after = true;
};

struct LoopbackStreamOutcome {
  std::string received;    // the server's bytes, at most the first 64 KiB
  std::uint64_t sent = 0;  // bytes the server took (head, filler and tail)
  bool closed_by_server = false;
  // From the connection until the server's first byte arrived or it closed; empty when neither.
  std::optional<std::chrono::steady_clock::duration> answered_after;
};

// Nothing when no connection could be made within about a second. Ends once the server has
// closed, or when `wait` has passed.
inline std::optional<LoopbackStreamOutcome> stream_to_loopback(std::uint16_t port, const LoopbackStream& plan,
                                                               std::chrono::milliseconds wait) {
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kBlockBytes = 64 * 1024;
  constexpr std::size_t kKeptBytes = 64 * 1024;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (socket.is_open()) socket.close(error);
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
    if (!error) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (error) return std::nullopt;

  LoopbackStreamOutcome outcome;
  const auto started = Clock::now();
  // One block of filler, cut at a repetition's end so that consecutive blocks join seamlessly.
  std::string block;
  if (!plan.filler.empty()) {
    const std::size_t repeats = std::max<std::size_t>(1, kBlockBytes / plan.filler.size());
    for (std::size_t i = 0; i < repeats; ++i) block += plan.filler;
  }
  std::uint64_t filler_left = plan.filler.empty() ? 0 : plan.filler_bytes;
  int stage = 0;  // 0 head, 1 filler, 2 tail, 3 done
  bool reading = true;
  bool writing = true;

  std::function<void()> write_next = [&] {
    std::string_view piece;
    while (stage < 3 && piece.empty()) {
      if (stage == 0) {
        piece = plan.head;
        stage = 1;
      } else if (stage == 1) {
        if (filler_left == 0) {
          stage = 2;
          continue;
        }
        piece = std::string_view(block).substr(
            0, static_cast<std::size_t>(std::min<std::uint64_t>(filler_left, block.size())));
        filler_left -= piece.size();
      } else {
        piece = plan.tail;
        stage = 3;
      }
    }
    if (piece.empty()) {
      writing = false;
      boost::system::error_code ignored;
      if (plan.shut_after) socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      return;
    }
    asio::async_write(socket, asio::buffer(piece.data(), piece.size()),
                      [&](boost::system::error_code ec, std::size_t n) {
                        outcome.sent += n;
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

}  // namespace corvane::testkit
