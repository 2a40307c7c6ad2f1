// The reading side of an HTTP/1.1 exchange on a connection (plain_exchange.cpp): the bytes read
// from the connection go into its buffer, Beast parses them as they arrive, and the reply comes
// out as its head, its body data (each piece as parsed, nothing gathered) and its end; interim
// (1xx) replies are passed over. It holds no socket, so that any bytes can be fed to it as they
// would arrive (the fuzz target does).
//
// Beast bounds the head but neither a chunk's size line nor the trailers: both wait whole in the
// buffer until their end arrives. The reader bounds them (reply_limits.h), so that what it holds
// of a reply is at most a read beyond those bounds, whatever the peer sends.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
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

  ExchangeHead head() const;
  int status() const { return static_cast<int>(parser_->get().result_int()); }
  // The connection may serve another exchange after the complete reply: keep-alive, not a switch
  // of protocols, and nothing more arrived.
  bool leaves_connection_reusable() const;
  const std::string& failure() const { return failure_; }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  // Why what the parser holds back breaks a bound, if it does.
  std::optional<std::string> bound_broken() const;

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
  std::optional<boost::beast::http::response_parser<PieceBody>> parser_;
  std::string failure_;
};

}  // namespace corvane::net::detail
