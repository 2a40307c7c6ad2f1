/*
 * Cuts a byte stream into lines of bounded length: the reader keeps the unconsumed bytes of its
 * last read, and the line function takes them up to and including the next line feed, so bytes
 * after it wait for the next call.
 */
#include "supervisor/bounded_line_reader.h"

#include <algorithm>
#include <limits>

namespace corvane::helper {

namespace asio = boost::asio;

asio::awaitable<Result<std::string_view>> BufferedByteReader::fill() {
  if (begin_ >= end_) {
    begin_ = end_ = 0;
    Result<std::size_t> n = co_await read_some_(std::span<char>(buffer_.data(), buffer_.size()));
    if (!n) co_return std::move(n).error();
    end_ = *n;
  }
  co_return std::string_view(buffer_.data() + begin_, end_ - begin_);
}

asio::awaitable<Result<LineRead>> read_bounded_line(BufferedByteReader& reader, std::string& line,
                                                    std::size_t limit) {
  LineRead result;
  for (;;) {
    Result<std::string_view> available = co_await reader.fill();
    if (!available) co_return std::move(available).error();
    // An empty view is the end of the stream; consumed stays 0 when nothing came before it.
    if (available->empty()) break;
    const std::size_t feed = available->find('\n');
    const std::string_view chunk =
        feed == std::string_view::npos ? *available : available->substr(0, feed + 1);
    // Bytes past the limit are dropped but still consumed, so the next line starts at its own
    // first byte: with limit 8 and "abcdefghij" plus a line feed, 8 are kept and 11 consumed.
    const std::size_t room = line.size() >= limit ? 0 : limit - line.size();
    line.append(chunk.substr(0, std::min(chunk.size(), room)));
    if (chunk.size() > room) result.overflow = true;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    result.consumed = max - result.consumed < chunk.size() ? max : result.consumed + chunk.size();
    reader.consume(chunk.size());
    if (feed != std::string_view::npos) break;
  }
  co_return result;
}

}  // namespace corvane::helper
