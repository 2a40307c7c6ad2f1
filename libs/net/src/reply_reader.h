// The reading side of an HTTP/1.1 exchange on a connection (plain_exchange.cpp): the bytes read
// from the connection go into its buffer, Beast parses them as they arrive, and the reply comes
// out as its head, its body data (each piece as parsed, nothing gathered) and its end; interim
// (1xx) replies are passed over. It holds no socket, so that any bytes can be fed to it as they
// would arrive (the fuzz target does).
//
// Beast bounds the head but neither a chunk's size line nor the trailers: both wait whole in the
// buffer until their end arrives. The reader bounds them (reply_limits.h), so that what it holds
// of a reply is at most a read beyond those bounds, whatever the peer sends. Beast's fields object
// throws for one field longer than it can hold: a field of the head or of the trailers is bounded
// below that, and anything else the parser may throw fails the reply, never the caller's task.
//
// The same bytes get the same verdict however the reads split them. Beast judges the whole head
// at once when it comes in one read, but after a read that leaves part of a line it waits for the
// head's end before it looks again, and it counts its header limit only over what one call is
// given. So the reader gives the parser the head a line at a time, each field with the byte after
// it (which says whether the field goes on, folded, on the next line), counts the head itself,
// and has the first bytes of the status line judged as they come (a peer that speaks something
// else is refused at once). The bounds of a chunk line and of the trailers hold alike for bytes
// that wait in the buffer and for those the parser takes whole.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/async_exchange.h"
#include "reply_limits.h"

namespace corvane::net::detail {

// Bytes taken from the connection per read: at first kReplyFirstReadBytes, which holds a usual
// head and a small answer; twice as many after each read that filled its room, up to
// kReplyReadBytes. A small answer then costs no large buffer, a long one is read in large pieces
// after a few reads.
inline constexpr std::size_t kReplyFirstReadBytes = 4 * 1024;
inline constexpr std::size_t kReplyReadBytes = 64 * 1024;

// Receives the reply's body data as it is parsed; the head is whole by then.
class ReplyConsumer {
 public:
  virtual void reply_data(std::string_view data) = 0;

 protected:
  ~ReplyConsumer() = default;
};

class ReplyReader {
 public:
  enum class Step {
    more,      // the reply goes on: read more into the buffer
    complete,  // the reply has been read whole
    failed,    // the bytes are no reply, or a part of it is too long: failure() says why
  };

  // A reply to HEAD has no body, whatever its head announces.
  ReplyReader(ReplyConsumer& consumer, bool head_request);
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // A new parser for the (next) reply; bytes already in the buffer stay.
  void start();
  // Room for the next read, and the bytes that it brought.
  boost::asio::mutable_buffer prepare() { return buffer_.prepare(read_bytes_); }
  void commit(std::size_t bytes) {
    buffer_.commit(bytes);
    if (bytes == read_bytes_ && read_bytes_ < kReplyReadBytes) read_bytes_ *= 2;
  }
  // Parses what the buffer holds: the head, body data, interim replies, the end.
  Step parse();
  // The connection ended: whether that ends the reply (one without a length).
  bool ends_with_stream();

  // After `complete`: the reply's status and fields.
  ExchangeHead head() const;
  int status() const { return static_cast<int>(parser_->get().result_int()); }
  // The connection may serve another exchange after the complete reply: keep-alive, not a switch
  // of protocols, and nothing more arrived.
  bool leaves_connection_reusable() const;
  const std::string& failure() const { return failure_; }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  // Where a scan of lines (of the head, or of the trailers) has come: offsets from where the
  // lines begin.
  struct LineScan {
    std::size_t scanned = 0;     // bytes looked at
    std::size_t line_start = 0;  // where the line being looked at begins
    bool ended = false;          // the blank line that ends them has been seen
  };

  Step parse_bytes();
  // Gives the parser the head's lines as they end; nothing once the head is whole (the body
  // follows), else whether to read more or that the head was refused.
  std::optional<Step> read_head();
  // Whether the first `bytes` of the status line are what a status line may begin with.
  std::optional<std::string> refused_status_line(std::size_t bytes) const;
  // Gives the parser the first `bytes` of the buffer; false (failure_ set) when it refuses them.
  bool feed_head(std::size_t bytes);
  // Takes what the parser used off the buffer.
  void consume(std::size_t used);
  // Why what the parser holds back breaks a bound, if it does.
  std::optional<std::string> bound_broken();
  // A chunk's line, as the parser has read it whole; for the last chunk, its trailers follow it
  // whole in the buffer, up to their blank line.
  void chunk_line(std::uint64_t size, std::string_view extensions, boost::beast::error_code& ec);
  // Looks on at the trailers from where `scan` has come, up to their blank line: the first bound
  // they break, if any.
  static std::optional<std::string> trailers_broken(std::string_view trailers, LineScan& scan);

  // The reply's body data goes to the consumer as Beast parses it.
  struct PieceBody {
    using value_type = ReplyConsumer*;

    class reader {
     public:
      template <bool isRequest, class Fields>
      reader(boost::beast::http::header<isRequest, Fields>&, value_type& consumer) : consumer_(consumer) {}
      void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
      template <class ConstBufferSequence>
      std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
        ec = {};
        std::size_t taken = 0;
        for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
          consumer_->reply_data(std::string_view(static_cast<const char*>(buffer.data()), buffer.size()));
          taken += buffer.size();
        }
        return taken;
      }
      void finish(boost::beast::error_code& ec) { ec = {}; }

     private:
      // The parser makes its reader when it is made, before the consumer is set as the body: the
      // reader keeps the body itself.
      value_type& consumer_;
    };
  };

  ReplyConsumer& consumer_;
  bool head_request_;
  boost::beast::flat_buffer buffer_;
  std::size_t read_bytes_ = kReplyFirstReadBytes;
  // The parser calls it for each chunk line it reads whole; declared before the parser, which
  // holds a reference to it.
  std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)> on_chunk_line_;
  std::optional<boost::beast::http::response_parser<PieceBody>> parser_;
  // The head being read: the bytes of it the parser has taken, and the scan of the rest (from the
  // buffer's start).
  std::size_t head_taken_ = 0;
  LineScan head_scan_;
  bool in_status_line_ = true;
  bool field_ended_ = false;  // a field's line ended where the current line begins
  // The trailers waiting in the buffer for their end (from after the last chunk's line).
  LineScan trailer_scan_;
  std::string bound_failure_;  // why chunk_line() stopped the parser
  std::string failure_;
};

}  // namespace corvane::net::detail
