#include "reply_reader.h"

#include <boost/beast/http/error.hpp>

namespace corvane::net::detail {

namespace beast = boost::beast;
namespace http = beast::http;

ReplyReader::ReplyReader(ReplyConsumer& consumer, bool head_request)
    : consumer_(consumer), head_request_(head_request) {
  start();
}

void ReplyReader::start() {
  parser_.emplace();
  parser_->eager(true);
  parser_->header_limit(static_cast<std::uint32_t>(kMaxReplyHeadBytes));
  parser_->body_limit(boost::none);
  if (head_request_) parser_->skip(true);
  parser_->get().body() = &consumer_;
}

ReplyReader::Step ReplyReader::parse() {
  while (buffer_.size() > 0) {
    beast::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) break;
    if (ec) {
      failure_ = ec.message();
      return Step::failed;
    }
    if (parser_->is_done()) {
      const int code = status();
      if (code >= 100 && code < 200 && code != 101) {
        start();  // an interim reply: the final one follows
        continue;
      }
      return Step::complete;
    }
    if (used == 0) break;
  }
  if (auto broken = bound_broken()) {
    failure_ = std::move(*broken);
    return Step::failed;
  }
  return Step::more;
}

std::optional<std::string> ReplyReader::bound_broken() const {
  // Once the head is read, the body's data is taken as it is parsed: what stays in the buffer is
  // a chunk's size line not yet ended (after the line end of the chunk before it), or the last
  // chunk's line and trailers not yet ended. The head itself is bounded by the parser.
  if (buffer_.size() <= kMaxChunkLineBytes || !parser_->is_header_done()) return std::nullopt;
  std::string_view rest(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  const std::size_t line_end = rest.find("\r\n");
  if ((line_end == std::string_view::npos ? rest.size() : line_end) > kMaxChunkLineBytes)
    return "chunk line over " + std::to_string(kMaxChunkLineBytes) + " bytes";
  // The line has ended and the parser still waits: it was the last chunk's, the trailers follow.
  if (line_end != std::string_view::npos && rest.size() - line_end - 2 > kMaxReplyHeadBytes)
    return "trailers over " + std::to_string(kMaxReplyHeadBytes) + " bytes";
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
