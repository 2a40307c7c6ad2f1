// Tests only: a client of the control pipe that writes raw bytes and reads reply lines (the
// helper's own tests and those of its clients).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control_pipe/protocol.h"
#include "platform/named_pipe.h"
#include "platform/os_error.h"

namespace corvane::helper::testing {

struct Conversation {
  std::vector<std::string> lines;
  bool closed = false;  // the helper closed the connection
  std::string error;    // opening or writing failed
};

// Reads until `want` lines arrived, the helper closed, or `timeout` passed.
inline boost::asio::awaitable<Conversation> read_replies(platform::PipeStream& stream, std::size_t want,
                                                         std::chrono::milliseconds timeout) {
  Conversation result;
  std::string pending;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string chunk(65536, '\0');
  while (result.lines.size() < want) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto read = co_await stream.read_some(std::span<char>(chunk.data(), chunk.size()), left);
    if (!read || *read == 0) {
      // The end of the stream, or a connection the helper broke off.
      result.closed = read.ok() || !read.error().is_os(platform::os_error::kTimeout);
      break;
    }
    pending.append(chunk.data(), *read);
    for (auto feed = pending.find('\n'); feed != std::string::npos; feed = pending.find('\n')) {
      result.lines.push_back(pending.substr(0, feed));
      pending.erase(0, feed + 1);
    }
  }
  co_return result;
}

// How long a test's client tries to open the pipe while every instance is busy.
inline constexpr std::chrono::milliseconds kOpenPatience{5000};

// Opens the control pipe as a client does: while every instance is busy (the helper has taken
// the last client and not yet put up the next listening instance) it tries again, for at most
// `patience`.
inline boost::asio::awaitable<Result<platform::PipeStream>> open_control_pipe(
    std::chrono::milliseconds patience) {
  constexpr std::chrono::milliseconds kBusyRetry{2};
  auto executor = co_await boost::asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto stream = platform::open_pipe(executor, kControlPipeName);
    if (stream || !stream.error().is_os(platform::os_error::kPipeBusy) ||
        std::chrono::steady_clock::now() >= deadline) {
      co_return stream;
    }
    boost::asio::steady_timer pause(executor, kBusyRetry);
    boost::system::error_code ignored;
    co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
}

inline boost::asio::awaitable<Conversation> converse(std::string bytes, std::size_t want,
                                                     std::chrono::milliseconds timeout) {
  auto stream = co_await open_control_pipe(kOpenPatience);
  if (!stream) co_return Conversation{{}, false, stream.error().message()};
  if (!bytes.empty()) {
    auto written = co_await stream->write_all(bytes, std::chrono::seconds(5));
    if (!written) co_return Conversation{{}, false, written.error().message()};
  }
  co_return co_await read_replies(*stream, want, timeout);
}

}  // namespace corvane::helper::testing
