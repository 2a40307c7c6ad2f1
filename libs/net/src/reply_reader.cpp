#include "reply_reader.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>

#include <exception>

namespace corvane::net::detail {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The lengths at which Beast judges the start of a status line before its end: the version (8
// bytes), the space after it (9), the status code and the space after it (13). From there it
// reads the reason to the line's end. A status line shorter than the last of them fails those
// checks once that many bytes have come: only a longer one is given to the parser whole.
constexpr std::size_t kStatusLineJudgedAt[] = {8, 9, 13};
constexpr std::size_t kShortestStatusLine = 13;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A line ends at `at` (its line feed) in `text`, whose current line begins at `line_start`.
bool line_ends_at(const char* text, std::size_t at, std::size_t line_start) {
  return text[at] == '\n' && at > line_start && text[at - 1] == '\r';
}

std::string too_long(std::string_view what, std::size_t bound) {
  return std::string(what) + " over " + std::to_string(bound) + " bytes";
}

}  // namespace

ReplyReader::ReplyReader(ReplyConsumer& consumer, bool head_request)
    : consumer_(consumer), head_request_(head_request) {
  on_chunk_line_ = [this](std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
    chunk_line(size, std::string_view(extensions.data(), extensions.size()), ec);
  };
  start();
}

void ReplyReader::start() {
  parser_.emplace();
  parser_->eager(true);
  // The reader counts the head itself (read_head); the parser, which counts only what one call
  // gives it, never reaches its own limit.
  parser_->header_limit(static_cast<std::uint32_t>(kMaxReplyHeadBytes));
  parser_->body_limit(boost::none);
  if (head_request_) parser_->skip(true);
  parser_->on_chunk_header(on_chunk_line_);
  parser_->get().body() = &consumer_;
  head_taken_ = 0;
  head_scan_ = {};
  in_status_line_ = true;
  field_ended_ = false;
  trailer_scan_ = {};
  bound_failure_.clear();
}

ReplyReader::Step ReplyReader::parse() {
  // Nothing the peer sent may unwind the task that reads it: the bounds keep Beast below what it
  // throws for, and whatever it still throws (or the consumer does) fails this reply.
  try {
    return parse_bytes();
  } catch (const std::exception& e) {
    failure_ = e.what();
    return Step::failed;
  }
}

ReplyReader::Step ReplyReader::parse_bytes() {
  for (;;) {
    if (!parser_->is_header_done()) {
      if (auto step = read_head()) return *step;
    }
    while (buffer_.size() > 0 && !parser_->is_done()) {
      beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      consume(used);
      if (ec == http::error::need_more) break;
      if (ec) {
        failure_ = bound_failure_.empty() ? ec.message() : bound_failure_;
        return Step::failed;
      }
      if (used == 0) break;
    }
    if (parser_->is_done()) {
      const int code = status();
      if (code >= 100 && code < 200 && code != 101) {
        start();  // an interim reply: the final one follows
        continue;
      }
      return Step::complete;
    }
    if (auto broken = bound_broken()) {
      failure_ = std::move(*broken);
      return Step::failed;
    }
    return Step::more;
  }
}

std::optional<ReplyReader::Step> ReplyReader::read_head() {
  LineScan& scan = head_scan_;
  for (;;) {
    const auto* data = static_cast<const char*>(buffer_.data().data());
    const std::size_t at = scan.scanned;
    if (at >= buffer_.size()) return Step::more;
    if (head_taken_ + at >= kMaxReplyHeadBytes) {
      failure_ = too_long("head", kMaxReplyHeadBytes);
      return Step::failed;
    }
    // The byte after a field's line: a space or a tab folds the next line into the field; any
    // other ends the field, which the parser takes with this byte to tell it so.
    if (field_ended_) {
      field_ended_ = false;
      if (data[at] != ' ' && data[at] != '\t') {
        if (!feed_head(at + 1)) return Step::failed;
        continue;
      }
    }
    scan.scanned = at + 1;
    // A carriage return or a line feed that is not part of a line's end is refused wherever it
    // stands in the head: at once, not when a line ends (a peer that ends its lines with a line
    // feed alone would otherwise wait for the time-out).
    const bool line_feed = data[at] == '\n';
    if ((line_feed && !line_ends_at(data, at, scan.line_start)) ||
        (!line_feed && at > scan.line_start && data[at - 1] == '\r')) {
      failure_ = http::make_error_code(http::error::bad_line_ending).message();
      return Step::failed;
    }
    if (in_status_line_) {
      for (std::size_t judged : kStatusLineJudgedAt) {
        if (at + 1 != judged) continue;
        if (auto refused = refused_status_line(judged)) {
          failure_ = std::move(*refused);
          return Step::failed;
        }
      }
    } else if (at - scan.line_start >= kMaxReplyFieldBytes + 2) {
      failure_ = too_long("field", kMaxReplyFieldBytes);
      return Step::failed;
    }
    if (!line_feed) continue;
    const std::size_t end = at + 1;
    if (in_status_line_) {
      if (end < kShortestStatusLine) continue;
      in_status_line_ = false;
      scan.line_start = end;
      if (!feed_head(end)) return Step::failed;
    } else if (end - scan.line_start == 2) {
      // The blank line: the head is whole.
      scan.line_start = end;
      if (!feed_head(end)) return Step::failed;
      return std::nullopt;
    } else {
      scan.line_start = end;
      field_ended_ = true;
    }
  }
}

std::optional<std::string> ReplyReader::refused_status_line(std::size_t bytes) const {
  http::response_parser<http::empty_body> judge;
  beast::error_code ec;
  judge.put(boost::asio::buffer(buffer_.data().data(), bytes), ec);
  if (ec && ec != http::error::need_more) return ec.message();
  return std::nullopt;
}

bool ReplyReader::feed_head(std::size_t bytes) {
  beast::error_code ec;
  const std::size_t used = parser_->put(boost::asio::buffer(buffer_.data().data(), bytes), ec);
  consume(used);
  head_taken_ += used;
  head_scan_.scanned -= used;
  head_scan_.line_start -= used;
  if (ec && ec != http::error::need_more) {
    // Given a line at a time, the parser reaches its header limit only in the buffer where it
    // joins a field's folded lines.
    failure_ =
        ec == http::error::header_limit ? too_long("folded field", kMaxReplyFoldedFieldBytes) : ec.message();
    return false;
  }
  return true;
}

void ReplyReader::consume(std::size_t used) {
  buffer_.consume(used);
  // The trailers wait at the buffer's start: the parser takes nothing of them until their end.
  if (used > 0) trailer_scan_ = {};
}

std::optional<std::string> ReplyReader::bound_broken() {
  // Once the head is read, the body's data is taken as it is parsed: what stays in the buffer is
  // a chunk's size line not yet ended (after the line end of the chunk before it), or the last
  // chunk's line and trailers not yet ended.
  if (buffer_.size() <= kMaxChunkLineBytes || !parser_->is_header_done()) return std::nullopt;
  std::string_view rest(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  const std::size_t line_end = rest.substr(0, kMaxChunkLineBytes + 2).find("\r\n");
  if (line_end == std::string_view::npos) return too_long("chunk line", kMaxChunkLineBytes);
  // The line has ended and the parser still waits: it was the last chunk's, the trailers follow.
  return trailers_broken(rest.substr(line_end + 2), trailer_scan_);
}

void ReplyReader::chunk_line(std::uint64_t size, std::string_view extensions, beast::error_code& ec) {
  // The parser reads from the buffer: the line is there, its size's digits before the extensions.
  const auto* begin = static_cast<const char*>(buffer_.data().data());
  const char* line = extensions.data();
  while (line > begin && is_hex_digit(line[-1])) --line;
  std::optional<std::string> broken;
  if (static_cast<std::size_t>(extensions.data() + extensions.size() - line) > kMaxChunkLineBytes) {
    broken = too_long("chunk line", kMaxChunkLineBytes);
  } else if (size == 0) {
    const char* trailers = extensions.data() + extensions.size() + 2;
    LineScan scan;
    broken = trailers_broken(
        std::string_view(trailers, static_cast<std::size_t>(begin + buffer_.size() - trailers)), scan);
  }
  if (broken) {
    bound_failure_ = std::move(*broken);
    ec = http::error::bad_chunk;
  }
}

std::optional<std::string> ReplyReader::trailers_broken(std::string_view trailers, LineScan& scan) {
  for (; scan.scanned < trailers.size() && !scan.ended; ++scan.scanned) {
    const std::size_t at = scan.scanned;
    if (at >= kMaxReplyHeadBytes) return too_long("trailers", kMaxReplyHeadBytes);
    if (at - scan.line_start >= kMaxReplyFieldBytes + 2)
      return too_long("trailer field", kMaxReplyFieldBytes);
    if (!line_ends_at(trailers.data(), at, scan.line_start)) continue;
    scan.ended = at + 1 - scan.line_start == 2;
    scan.line_start = at + 1;
  }
  return std::nullopt;
}

bool ReplyReader::ends_with_stream() {
  if (!parser_->is_header_done() || !parser_->need_eof()) return false;
  beast::error_code ec;
  parser_->put_eof(ec);
  return !ec;
}

ExchangeHead ReplyReader::head() const {
  const auto& reply = parser_->get();
  Headers headers;
  for (const auto& field : reply) headers.add(std::string(field.name_string()), std::string(field.value()));
  return ExchangeHead{static_cast<int>(reply.result_int()), std::move(headers)};
}

bool ReplyReader::leaves_connection_reusable() const {
  return parser_->keep_alive() && buffer_.size() == 0 && status() != 101;
}

}  // namespace corvane::net::detail
