// Reading one line of at most `limit` bytes (line feed included) from a byte stream through an
// 8192-byte buffer. A longer line is read to its line feed and dropped whole; the bytes beyond
// the limit never stay in the stream.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace corvane::helper {

inline constexpr std::size_t kLineReadBuffer = 8192;

class BufferedByteReader {
 public:
  // Reads what is there into the span (0 at the end of the stream).
  using ReadSome = std::function<boost::asio::awaitable<Result<std::size_t>>(std::span<char>)>;

  explicit BufferedByteReader(ReadSome read_some, std::size_t capacity = kLineReadBuffer)
      : read_some_(std::move(read_some)), buffer_(capacity) {}

  // The buffered bytes, filling the buffer from the stream when it is empty; empty at the end.
  boost::asio::awaitable<Result<std::string_view>> fill();
  void consume(std::size_t count) { begin_ += count; }

 private:
  ReadSome read_some_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct LineRead {
  std::uint64_t consumed = 0;  // 0: end of stream
  bool overflow = false;       // the line was longer than the limit; `line` holds its start only
};

// Appends the next line (with its line feed, when there is one) to `line`. A read error is
// returned as it is; what was appended so far stays in `line`.
boost::asio::awaitable<Result<LineRead>> read_bounded_line(BufferedByteReader& reader, std::string& line,
                                                           std::size_t limit);

}  // namespace corvane::helper
