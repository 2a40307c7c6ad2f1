// One server connection: reads requests, routes them and writes the answers.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "net/owned_spawn.h"
#include "net/status_text.h"
#include "server_internal.h"

namespace corvane::net::detail {

namespace http = beast::http;

asio::awaitable<bool> route_request(const Router* router, ServerRequest* request, ResponseWriter* writer) {
  const Router::Match match = router->match(*request);
  if (match.handler == nullptr) {
    ServerResponse response = ServerResponse::text(match.status, status_text(match.status));
    const Status sent = co_await writer->send(std::move(response));
    (void)sent;
    co_return false;
  }
  bool failed = false;
  try {
    co_await (*match.handler)(*request, *writer);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // cancelled: the connection ends
    failed = true;
  } catch (...) {
    failed = true;
  }
  if (!writer->started()) {
    // The handler failed or gave no answer.
    ServerResponse response = ServerResponse::text(500, status_text(500));
    const Status sent = co_await writer->send(std::move(response));
    (void)sent;
    co_return false;
  }
  co_return failed;
}

Status check_response_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_valid_header_name(name) || !is_valid_header_value(value)) {
      return Error("invalid response header \"" + name + "\"");
    }
  }
  return {};
}

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return equals_ignore_case(a, b);
}

using RequestParser = http::request_parser<http::string_body>;

// Every parser call on the peer's bytes goes through here. The parser's fields object holds a
// field (name or value) of at most 64 KiB and throws std::length_error from inside put() for a
// longer one: the header limit may lie above that, and the trailers are parsed with more than
// the limit in the buffer. Such a field is a head or trailer section too large (header_limit),
// never an exception.
std::size_t put_guarded(RequestParser& parser, beast::flat_buffer& buffer, boost::system::error_code& ec) {
  try {
    return parser.put(buffer.data(), ec);
  } catch (const std::length_error&) {
    ec = http::error::header_limit;
    return 0;
  }
}

// Parses what `buffer` holds into `parser`, the body included, without reading more; the bytes
// parsed leave the buffer. Running out of bytes is no error: the caller reads the rest.
boost::system::error_code parse_buffered(RequestParser& parser, beast::flat_buffer& buffer) {
  parser.eager(true);
  boost::system::error_code ec;
  while (!parser.is_done() && buffer.size() > 0) {
    const std::size_t used = put_guarded(parser, buffer, ec);
    buffer.consume(used);
    if (ec == http::error::need_more) return {};
    if (ec || used == 0) break;
  }
  return ec;
}

constexpr std::size_t kReadBufferBytes = 64 * 1024;

// Reads more of what may be a request's head into `buffer`: from the socket or, once the
// connection was chosen to make room (`evicted`, which ends the pending read), only what has
// arrived by then, without waiting; nothing is operation_aborted, and the connection ends.
asio::awaitable<boost::system::error_code> read_more_of_head(tcp::socket& socket, beast::flat_buffer& buffer,
                                                             const bool& evicted) {
  const std::size_t room = std::min(kReadBufferBytes, buffer.max_size() - buffer.size());
  if (room == 0) co_return http::error::buffer_overflow;
  if (!evicted) {
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(room), kAwait);
    if (!ec) {
      buffer.commit(n);
      co_return boost::system::error_code();
    }
    if (ec != asio::error::operation_aborted || !evicted) co_return ec;
  }
  boost::system::error_code ec;
  const std::size_t waiting = socket.available(ec);
  if (ec || waiting == 0) co_return asio::error::operation_aborted;
  // The bytes are there: the read takes them at once.
  const std::size_t n = socket.read_some(buffer.prepare(std::min(waiting, room)), ec);
  if (ec) co_return ec;
  buffer.commit(n);
  co_return boost::system::error_code();
}

// Reads a request's head into `parser`: first what `buffer` holds, then as read_more_of_head,
// never more than the buffer may hold; what follows the head stays in the buffer. The errors are
// those of Beast's async_read_header (end_of_stream when the connection ended before a byte of
// the head, partial_message in its middle, header_limit, buffer_overflow, the parser's and the
// socket's), but the parser is called here, through put_guarded, not inside Beast's operation,
// where its exception would leave through the io_context's run().
asio::awaitable<boost::system::error_code> read_head(tcp::socket& socket, beast::flat_buffer& buffer,
                                                     RequestParser& parser, const bool& evicted) {
  for (;;) {
    boost::system::error_code ec;
    while (buffer.size() > 0 && !parser.is_header_done()) {
      const std::size_t used = put_guarded(parser, buffer, ec);
      buffer.consume(used);
      if (ec || used == 0) break;
    }
    if (parser.is_header_done()) co_return boost::system::error_code();
    if (ec && ec != http::error::need_more) co_return ec;
    const boost::system::error_code read_ec = co_await read_more_of_head(socket, buffer, evicted);
    if (read_ec == asio::error::eof) {
      co_return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
    }
    if (read_ec) co_return read_ec;
  }
}

// A body of announced length is read straight into the request's string, in reads of up to this
// size: no copy out of the connection's buffer, and few reads for a large body. The string is not
// reserved for the announced length up front: a peer may announce the limit and send two bytes.
// It starts with a bounded reservation and grows as the bytes arrive (kServerBodyGrowthFactor);
// it is filled one read at a time, so its pages are touched only as the bytes arrive.
// While such a body arrives the socket signals readiness only once this much (or the rest of the
// body) is there: the reader wakes once per large piece instead of once per segment, which also
// spares the sender the wake-ups on loopback.
constexpr std::size_t kBodyReadBytes = 1024 * 1024;

// Sets the socket's receive low-water mark; where the system has none for TCP (Windows) the
// readiness stays at one byte, which only means more wake-ups.
void set_receive_low_watermark(tcp::socket& socket, std::size_t bytes) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::receive_low_watermark(static_cast<int>(bytes)), ignored);
}

// Reads the body of `length` bytes that the head announced into `body`: first the bytes that came
// with the head (they leave `buffer`), then from the socket, never past the body's end, so that a
// pipelined next request stays for the next read. On failure `body` holds what arrived.
asio::awaitable<boost::system::error_code> read_sized_body(tcp::socket& socket, beast::flat_buffer& buffer,
                                                           std::size_t length, std::string& body) {
  body.clear();
  const std::size_t buffered = std::min(buffer.size(), length);
  body.reserve(std::min(length, std::max(buffered, kServerFirstBodyReserveBytes)));
  body.append(static_cast<const char*>(buffer.data().data()), buffered);
  buffer.consume(buffered);
  std::size_t watermark = 1;
  boost::system::error_code ec;
  while (!ec && body.size() < length) {
    const std::size_t have = body.size();
    if (have == body.capacity()) body.reserve(std::min(length, kServerBodyGrowthFactor * have));
    const std::size_t want = std::min({length - have, kBodyReadBytes, body.capacity() - have});
    if (want != watermark) {
      set_receive_low_watermark(socket, want);
      watermark = want;
    }
    body.resize(have + want);
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(body.data() + have, want), kAwait);
    body.resize(have + n);
    ec = read_ec;
  }
  if (watermark != 1) set_receive_low_watermark(socket, 1);
  co_return ec;
}

// What stops a chunked body short of its end.
enum class ChunkedFault {
  none,
  chunk_line_too_long,  // a chunk's size line (with its extensions) over kServerMaxChunkLineBytes
  trailers_too_large,   // the trailer section over the header limit
};

// The parser takes a chunk's data as it comes, so the bytes it leaves in the buffer are an
// unfinished chunk line (after the CR LF that ends the previous chunk's data) or the last chunk's
// line with an unfinished trailer section; the parser bounds neither, so they are bounded here.
ChunkedFault check_unparsed_chunk_framing(const beast::flat_buffer& buffer, std::size_t max_trailer_bytes) {
  const auto data = buffer.cdata();
  const std::string_view rest(static_cast<const char*>(data.data()), data.size());
  const std::size_t from = rest.starts_with("\r\n") ? 2 : 0;
  const std::size_t line_end = rest.find("\r\n", from);
  if (line_end == std::string_view::npos) {
    return rest.size() - from > kServerMaxChunkLineBytes ? ChunkedFault::chunk_line_too_long
                                                         : ChunkedFault::none;
  }
  // A line that ended and stays unparsed is the last chunk's: its trailers have not ended yet.
  if (line_end - from > kServerMaxChunkLineBytes) return ChunkedFault::chunk_line_too_long;
  return rest.size() - (line_end + 2) > max_trailer_bytes ? ChunkedFault::trailers_too_large
                                                          : ChunkedFault::none;
}

// The bytes of a message's fields counted as header lines ("name: value\r\n").
std::size_t field_bytes(const http::fields& fields) {
  std::size_t bytes = 0;
  for (const auto& field : fields) bytes += field.name_string().size() + field.value().size() + 4;
  return bytes;
}

// Reads the rest of a chunked body through the parser, the framing between the chunks' data
// bounded as said above. The read error, the parser's error, or a fault.
struct ChunkedRead {
  boost::system::error_code read_error;
  boost::system::error_code parse_error;
  ChunkedFault fault = ChunkedFault::none;
};
asio::awaitable<ChunkedRead> read_chunked_body(tcp::socket& socket, beast::flat_buffer& buffer,
                                               RequestParser& parser, std::size_t max_trailer_bytes) {
  ChunkedRead outcome;
  for (;;) {
    outcome.parse_error = parse_buffered(parser, buffer);
    if (outcome.parse_error || parser.is_done()) co_return outcome;
    outcome.fault = check_unparsed_chunk_framing(buffer, max_trailer_bytes);
    if (outcome.fault != ChunkedFault::none) co_return outcome;
    // The checks above leave room for a whole read in the buffer (see serve()).
    const std::size_t room = std::min(kReadBufferBytes, buffer.max_size() - buffer.size());
    auto [read_ec, n] = co_await socket.async_read_some(buffer.prepare(room), kAwait);
    if (read_ec) {
      outcome.read_error = read_ec;
      co_return outcome;
    }
    buffer.commit(n);
  }
}

Status write_failed(const boost::system::error_code& ec) {
  return Error("writing the response failed: " + ec.message());
}

class WriterImpl final : public ResponseWriter {
 public:
  WriterImpl(Connection& connection, bool keep_alive, bool head, unsigned version)
      : connection_(connection), keep_alive_(keep_alive), head_(head), version_(version) {}

  bool started() const override { return started_; }
  bool keep_connection() const {
    return keep_alive_ && !close_ && !broken_ && !connection_.core().stopping();
  }
  bool broken() const { return broken_; }

  void close_connection() override {
    close_ = true;
    if (!started_) {
      started_ = true;
      broken_ = true;
      connection_.close_socket();
    }
  }

  asio::awaitable<Status> send(ServerResponse response) override {
    if (started_) co_return Error("a response was already started");
    started_ = true;
    if (auto s = check_response_headers(response.headers); !s) {
      response = ServerResponse::text(500, "Internal Server Error");
    }
    // The body is written from where it lies (the answer's own string or its shared body), which
    // this frame keeps until the write is done.
    const std::string owned = std::move(response.body);
    const SharedBody shared = std::move(response.shared_body);
    const std::string_view body = shared ? std::string_view(*shared) : std::string_view(owned);
    http::response<http::span_body<const char>> res{static_cast<http::status>(response.status), version_};
    for (auto& [name, value] : response.headers) res.insert(name, value);
    res.body() = {body.data(), body.size()};
    res.prepare_payload();
    if (head_) {
      res.content_length(body.size());
      res.body() = {};
    }
    res.keep_alive(keep_connection());
    connection_.start_write_deadline();
    auto [ec, n] = co_await http::async_write(connection_.stream(), res, kAwait);
    (void)n;
    co_return finish_write(ec);
  }

  asio::awaitable<Status> begin_chunked(int status, Headers headers) override {
    co_return co_await begin_chunked_with(status, std::move(headers), {}, false);
  }

  asio::awaitable<Status> write_chunk(std::string_view data) override {
    if (!chunked_) co_return Error("no chunked response in progress");
    if (data.empty() || head_) co_return Status();
    connection_.start_write_deadline();
    const auto chunk = http::make_chunk(asio::const_buffer(data.data(), data.size()));
    auto [ec, n] = co_await asio::async_write(connection_.stream(), chunk, kAwait);
    (void)n;
    co_return finish_write(ec);
  }

  asio::awaitable<Status> end_chunked() override {
    if (!chunked_) co_return Error("no chunked response in progress");
    chunked_ = false;
    if (head_) co_return Status();
    connection_.start_write_deadline();
    const auto last = http::make_chunk_last();
    auto [ec, n] = co_await asio::async_write(connection_.stream(), last, kAwait);
    (void)n;
    co_return finish_write(ec);
  }

  asio::awaitable<Status> begin_chunked_with(int status, Headers headers, std::span<const std::string> pieces,
                                             bool last) override {
    if (started_) co_return Error("a response was already started");
    started_ = true;
    if (auto s = check_response_headers(headers); !s) {
      broken_ = true;  // nothing was written: the connection closes without an answer
      co_return s;
    }
    // The head as bytes, to go out in one write with the first pieces.
    std::string head;
    if (write_plain_chunked_head(head, status, headers)) {
      chunked_ = true;
      co_return co_await write_framed(std::move(head), pieces, last);
    }
    http::response<http::empty_body> res{static_cast<http::status>(status), version_};
    for (auto& [name, value] : headers) res.insert(name, value);
    res.chunked(true);
    res.keep_alive(keep_connection());
    http::response_serializer<http::empty_body> serializer(res);
    serializer.split(true);
    boost::system::error_code ec;
    while (!ec && !serializer.is_header_done()) {
      serializer.next(ec, [&](boost::system::error_code& next_ec, const auto& buffers) {
        next_ec = {};
        for (const auto buffer : beast::buffers_range_ref(buffers))
          head.append(static_cast<const char*>(buffer.data()), buffer.size());
        serializer.consume(beast::buffer_bytes(buffers));
      });
    }
    if (ec) {
      broken_ = true;
      co_return Error("writing the response failed: " + ec.message());
    }
    chunked_ = true;
    co_return co_await write_framed(std::move(head), pieces, last);
  }

  asio::awaitable<Status> write_chunks(std::span<const std::string> pieces, bool last) override {
    if (!chunked_) co_return Error("no chunked response in progress");
    co_return co_await write_framed(std::string(), pieces, last);
  }

  // A chunked response that the handler did not end leaves the connection unusable.
  void abandon_unfinished_stream() {
    if (chunked_) broken_ = true;
  }

 private:
  // The head of a chunked HTTP/1.1 response, written directly, as the serializer writes it: the
  // status line, the fields in their order (values without surrounding blanks), then
  // "Transfer-Encoding: chunked" and, when the connection ends with the response, "Connection:
  // close". False when the fields are for the serializer to merge (a Connection or
  // Transfer-Encoding field of the caller's) or the request was HTTP/1.0.
  bool write_plain_chunked_head(std::string& head, int status, const Headers& headers) const {
    if (version_ != 11) return false;
    std::size_t bytes = 64;
    for (const auto& [name, value] : headers) {
      if (equals_ignore_case(name, "connection") || equals_ignore_case(name, "transfer-encoding"))
        return false;
      bytes += name.size() + value.size() + 4;
    }
    head.reserve(bytes);
    char line[32];
    const int length = std::snprintf(line, sizeof line, "HTTP/1.1 %03d ", status);
    head.append(line, static_cast<std::size_t>(length));
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    head.append(reason.data(), reason.size());
    head += "\r\n";
    for (const auto& [name, value] : headers) {
      std::string_view trimmed = value;
      while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t'))
        trimmed.remove_prefix(1);
      while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
      head += name;
      head += ": ";
      head += trimmed;
      head += "\r\n";
    }
    head += "Transfer-Encoding: chunked\r\n";
    if (!keep_connection()) head += "Connection: close\r\n";
    head += "\r\n";
    return true;
  }

  // Writes `head` (when not empty), each piece framed as a chunk and, when `last`, the last chunk,
  // in one write. The framing and the small pieces are copied into one buffer: a write of many
  // small buffers goes out in several system calls (at most 16 buffers each), one copy of them
  // in one. Large pieces are written from where they lie.
  asio::awaitable<Status> write_framed(std::string head, std::span<const std::string> pieces, bool last) {
    if (last) chunked_ = false;
    if (head_) {
      // The answer to a HEAD request has no body.
      pieces = {};
      last = false;
    }
    std::string framed = std::move(head);
    std::size_t wanted = framed.size() + (last ? kLastChunk.size() : 0);
    for (const std::string& piece : pieces) {
      wanted += kChunkFramingBytes + (piece.size() <= kCopiedPieceBytes ? piece.size() : 0);
    }
    framed.reserve(wanted);
    // Where each large piece goes between the bytes of `framed`.
    std::vector<std::pair<std::size_t, const std::string*>> placed;
    for (const std::string& piece : pieces) {
      if (piece.empty()) continue;
      char size[20];
      const int length = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      framed.append(size, static_cast<std::size_t>(length));
      if (piece.size() <= kCopiedPieceBytes) {
        framed += piece;
      } else {
        placed.emplace_back(framed.size(), &piece);
      }
      framed += kChunkEnd;
    }
    if (last) framed += kLastChunk;
    if (framed.empty()) co_return Status();
    connection_.start_write_deadline();
    boost::system::error_code ec;
    if (placed.empty()) {
      auto [write_ec, n] = co_await asio::async_write(connection_.stream(), asio::buffer(framed), kAwait);
      (void)n;
      ec = write_ec;
    } else {
      std::vector<asio::const_buffer> buffers;
      buffers.reserve(2 * placed.size() + 1);
      std::size_t from = 0;
      for (const auto& [at, piece] : placed) {
        buffers.push_back(asio::buffer(framed.data() + from, at - from));
        buffers.push_back(asio::buffer(*piece));
        from = at;
      }
      buffers.push_back(asio::buffer(framed.data() + from, framed.size() - from));
      auto [write_ec, n] = co_await asio::async_write(connection_.stream(), buffers, kAwait);
      (void)n;
      ec = write_ec;
    }
    co_return finish_write(ec);
  }

  // Pieces up to this size are copied next to their framing.
  static constexpr std::size_t kCopiedPieceBytes = 4 * 1024;
  // A chunk's size line (at most 16 hex digits and CRLF) and the CRLF after its data.
  static constexpr std::size_t kChunkFramingBytes = 20;
  static constexpr std::string_view kChunkEnd = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";

  Status finish_write(const boost::system::error_code& ec) {
    connection_.end_write_deadline();
    if (!ec) return {};
    broken_ = true;
    return write_failed(ec);
  }

  Connection& connection_;
  bool keep_alive_;
  bool head_;
  unsigned version_;
  bool started_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool broken_ = false;
};

// Answers a request that cannot be served (bad framing, limits) and ends the connection the way
// HTTP servers do when they refuse a body: stop sending, then read away what the client is still
// sending (bounded in bytes and time) until it closes, so that closing with unread data does not
// reset the connection before the client has read the answer.
asio::awaitable<void> answer_and_close(Connection& connection, ServerResponse response) {
  WriterImpl writer(connection, false, false, 11);
  // Named values around co_await: GCC 12 may destroy temporaries of a co_await expression twice.
  const Status sent = co_await writer.send(std::move(response));
  if (!sent) co_return;
  auto& socket = connection.stream().socket();
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  connection.start_phase_deadline(connection.core().options().linger_timeout);
  std::vector<char> sink(64 * 1024);
  std::size_t drained = 0;
  while (drained < kServerLingerMaxBytes) {
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(sink), kAwait);
    if (read_ec) break;  // the client closed, reset, or the deadline passed
    drained += n;
  }
  connection.end_phase_deadline();
}

asio::awaitable<void> answer_and_close(Connection& connection, int status) {
  ServerResponse response = ServerResponse::text(status, status_text(status));
  co_await answer_and_close(connection, std::move(response));
}

}  // namespace

Connection::Connection(std::shared_ptr<ServerCore> core, tcp::socket socket)
    : core_(std::move(core)),
      stream_(std::move(socket)),
      read_deadline_(stream_.get_executor()),
      write_deadline_(stream_.get_executor()) {
  // A streamed answer is written as a head and then one write per piece: without this, each small
  // write after the first waits for the peer's delayed acknowledgement (about 40 ms).
  boost::system::error_code ignored;
  stream_.socket().set_option(tcp::no_delay(true), ignored);
  const auto remote = stream_.socket().remote_endpoint(ignored);
  if (!ignored) {
    remote_address_ = remote.address().to_string();
    remote_port_ = remote.port();
  }
}

void Connection::start_phase_deadline(std::chrono::milliseconds timeout, bool answer_after) {
  phase_answers_ = answer_after;
  phase_expired_ = false;
  read_deadline_.set_after(timeout);
}

void Connection::end_phase_deadline() {
  read_deadline_.clear();
}

void Connection::start_write_deadline() {
  write_deadline_.set_after(core_->options().write_timeout);
}

void Connection::end_write_deadline() {
  write_deadline_.clear();
}

asio::awaitable<void> run_connection(std::shared_ptr<Connection> self) {
  try {
    co_await self->serve();
  } catch (...) {
    // Cancellation on stop, or a handler's exception after its answer began: the connection ends.
  }
  self->close_socket();
  self->core_->forget(self.get());
}

void Connection::start() {
  auto self = shared_from_this();
  // When a deadline passes the socket is closed and the pending read or write fails; a phase that
  // is answered after its deadline only has its read cancelled.
  read_deadline_.on_expiry([weak = weak_from_this()] {
    auto connection = weak.lock();
    if (!connection) return;
    connection->phase_expired_ = true;
    if (connection->phase_answers_) {
      boost::system::error_code ignored;
      connection->stream_.socket().cancel(ignored);
    } else {
      connection->close_socket();
    }
  });
  write_deadline_.on_expiry([weak = weak_from_this()] {
    if (auto connection = weak.lock()) connection->close_socket();
  });
  spawn_cancellable(stream_.get_executor(), run_connection(self), self, &Connection::cancel_);
}

void Connection::close_socket() {
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  // Pending reads and writes end now: closing alone does not end an overlapped send the peer never
  // takes everywhere (wine keeps it pending), and a write deadline must end its write.
  stream_.socket().cancel(ignored);
  stream_.socket().close(ignored);
}

void Connection::on_server_stop() {
  if (http2_) {
    http2_on_server_stop(*http2_);
  } else if (awaiting_head()) {
    close_socket();
  }
}

void Connection::evict() {
  if (!awaiting_head()) {
    evicting = false;
    return;
  }
  if (http2_) {
    http2_force_close(*http2_);
    return;
  }
  // The head may have arrived since the connection was chosen (unread, or read and not yet
  // parsed, the read's completion queued behind this): the pending read ends now, and the
  // connection's task serves a head that is whole with what has arrived, and closes otherwise.
  evict_requested_ = true;
  boost::system::error_code ignored;
  stream_.socket().cancel(ignored);
}

void Connection::force_close() {
  if (http2_) http2_force_close(*http2_);
  cancel_.emit(asio::cancellation_type::terminal);
  close_socket();
}

asio::awaitable<bool> Connection::read_preface_or_more(beast::flat_buffer& buffer, bool& http2) {
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  for (;;) {
    const auto data = buffer.cdata();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    const std::size_t compared = std::min(seen.size(), kPreface.size());
    if (seen.substr(0, compared) != kPreface.substr(0, compared)) {
      http2 = false;
      co_return true;
    }
    if (compared == kPreface.size()) {
      http2 = true;
      co_return true;
    }
    const boost::system::error_code ec =
        co_await read_more_of_head(stream_.socket(), buffer, evict_requested_);
    if (ec) co_return false;
  }
}

asio::awaitable<void> Connection::serve() {
  const ServerOptions& options = core_->options();
  // Large reads: a body arrives in reads of up to this size instead of a few hundred bytes. What
  // the buffer may hold is bounded: a head (the parser stops it at the header limit), an
  // unfinished chunk line or trailer section (bounded while a chunked body is read), and one read.
  beast::flat_buffer buffer(options.max_header_bytes + kServerMaxChunkLineBytes + 2 * kReadBufferBytes);
  buffer.reserve(kReadBufferBytes);
  // The phases' deadlines are the connection's own timer, armed once per phase; the stream's
  // per-operation timer is used for writes only.
  {
    // A connection that opens with the HTTP/2 preface speaks HTTP/2 from then on; any other
    // first bytes stay in the buffer for the HTTP/1.1 parser.
    // The first request's head phase begins here: its deadline covers these reads too.
    start_phase_deadline(options.head_timeout);
    bool http2 = false;
    const bool opened = co_await read_preface_or_more(buffer, http2);
    if (!opened) co_return;
    if (http2) {
      // Chosen to make room while its preface came: it has no stream yet, so it goes.
      if (evict_requested_) co_return;
      end_phase_deadline();
      co_await serve_http2(shared_from_this(), http2_, buffer);
      co_return;
    }
  }
  bool header_deadline_armed = true;
  while (!core_->stopping()) {
    // A chunk line that arrives whole in one read is parsed at once: its extensions are bounded
    // here (one that arrives in pieces, by the check of what the parser leaves).
    auto bound_chunk_extensions = [](std::uint64_t, beast::string_view extensions,
                                     boost::system::error_code& ec) {
      if (extensions.size() > kServerMaxChunkLineBytes) ec = http::error::bad_chunk_extension;
    };
    RequestParser parser;
    parser.on_chunk_header(bound_chunk_extensions);
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
    // The body limit is applied once the head check has passed: a request the check refuses gets
    // its refusal, whatever length it announces.
    parser.body_limit(boost::none);

    set_awaiting_head(true);
    if (!header_deadline_armed) start_phase_deadline(options.head_timeout);
    header_deadline_armed = false;
    const boost::system::error_code header_ec =
        co_await read_head(stream_.socket(), buffer, parser, evict_requested_);
    end_phase_deadline();
    set_awaiting_head(false);
    if (evict_requested_) {
      if (header_ec) co_return;  // chosen to make room before a whole head came
      // The head came first: the connection stays, and may be chosen again once it waits.
      evict_requested_ = false;
      evicting = false;
    }
    if (header_ec) {
      if (header_ec == http::error::header_limit || header_ec == http::error::buffer_overflow) {
        co_await answer_and_close(*this, 431);
      } else if (header_ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 header_ec != http::error::end_of_stream && header_ec != http::error::partial_message) {
        // Malformed request; end of stream, time-outs and resets end the connection quietly.
        co_await answer_and_close(*this, 400);
      }
      co_return;
    }
    // The head goes to the router's check before anything of the body is read.
    ServerRequest request;
    std::size_t head_field_bytes = 0;
    {
      const auto& head = parser.get();
      request.method = std::string(head.method_string());
      request.target = std::string(head.target());
      const auto q = request.target.find('?');
      request.path = request.target.substr(0, q);
      if (q != std::string::npos) request.query = request.target.substr(q + 1);
      for (const auto& field : head)
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
      request.remote_address = remote_address_;
      request.remote_port = remote_port_;
      request.body_follows = !parser.is_done();
      head_field_bytes = field_bytes(head);
    }
    if (auto refused = core_->router().check_head(request)) {
      if (!parser.is_done()) {
        // A body is on its way: it is never read into memory, and the connection ends.
        co_await answer_and_close(*this, std::move(*refused));
        co_return;
      }
      WriterImpl writer(*this, parser.get().keep_alive(), parser.get().method() == http::verb::head,
                        parser.get().version());
      const Status sent = co_await writer.send(std::move(*refused));
      (void)sent;
      if (writer.broken() || !writer.keep_connection()) co_return;
      continue;
    }
    std::optional<std::uint64_t> length;
    if (!parser.is_done() && parser.content_length()) length = *parser.content_length();
    if (length && *length > options.max_body_bytes) {
      // Refused before a byte of it is read (and before a 100 Continue would invite it).
      const std::string detail = "the announced length of " + std::to_string(*length) +
                                 " bytes exceeds the limit of " + std::to_string(options.max_body_bytes) +
                                 " bytes";
      co_await refuse_body(request, BodyFault::too_large, detail);
      co_return;
    }
    if (iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      start_write_deadline();
      auto [ec, n] = co_await http::async_write(stream_, go_on, kAwait);
      (void)n;
      end_write_deadline();
      if (ec) co_return;
    }
    // A body of announced length is read here; a chunked body goes through the parser, its
    // framing bounded: first what came with the head, then the rest.
    std::string sized_body;
    if (!parser.is_done()) {
      start_phase_deadline(options.body_timeout, true);
      boost::system::error_code read_error;
      std::string fault;
      if (length) {
        read_error =
            co_await read_sized_body(stream_.socket(), buffer, static_cast<std::size_t>(*length), sized_body);
        if (read_error) {
          // Bytes may wait below the receive low-water mark that the read never took.
          boost::system::error_code ignored;
          const std::size_t waiting = stream_.socket().available(ignored);
          fault = std::to_string(sized_body.size() + waiting) + " of " + std::to_string(*length) +
                  " bytes arrived";
        }
      } else {
        parser.body_limit(options.max_body_bytes);
        const ChunkedRead chunked =
            co_await read_chunked_body(stream_.socket(), buffer, parser, options.max_header_bytes);
        read_error = chunked.read_error;
        if (chunked.parse_error == http::error::body_limit) {
          end_phase_deadline();
          const std::string detail =
              "the chunked body exceeds the limit of " + std::to_string(options.max_body_bytes) + " bytes";
          co_await refuse_body(request, BodyFault::too_large, detail);
          co_return;
        }
        // header_limit: a trailer field too long for the parser (put_guarded).
        const bool trailers_too_large =
            chunked.fault == ChunkedFault::trailers_too_large ||
            chunked.parse_error == http::error::header_limit ||
            (parser.is_done() && field_bytes(parser.get()) - head_field_bytes > options.max_header_bytes);
        if (chunked.parse_error || chunked.fault != ChunkedFault::none || trailers_too_large) {
          // Bad framing, a chunk line or trailer section over its bound: the request is unusable.
          end_phase_deadline();
          co_await answer_and_close(*this, trailers_too_large ? 431 : 400);
          co_return;
        }
        if (read_error) fault = "the chunked body stopped before its last chunk";
      }
      const bool expired = phase_expired();
      end_phase_deadline();
      if (read_error) {
        // The server stopping ends the request quietly; anything else is the peer's doing.
        if (core_->stopping()) co_return;
        if (expired) {
          fault += ": the body did not arrive within " + std::to_string(options.body_timeout.count()) + " ms";
        } else if (read_error == asio::error::eof) {
          fault += ": the connection ended";
        } else {
          fault += ": " + read_error.message();
        }
        co_await refuse_body(request, BodyFault::incomplete, fault);
        co_return;
      }
    }

    http::request<http::string_body> message = parser.release();
    request.body = length ? std::move(sized_body) : std::move(message.body());

    if (beast::websocket::is_upgrade(message)) {
      if (const UpgradeHandler* upgrade = core_->router().match_upgrade(request)) {
        // The handler owns the connection from here on.
        (*upgrade)(request, std::move(stream_), std::move(message));
        co_return;
      }
    }

    WriterImpl writer(*this, message.keep_alive(), message.method() == http::verb::head, message.version());
    const bool failed = co_await route_request(&core_->router(), &request, &writer);
    if (failed) writer.close_connection();
    writer.abandon_unfinished_stream();
    if (writer.broken() || !writer.keep_connection()) co_return;
  }
}

asio::awaitable<void> Connection::refuse_body(const ServerRequest& head, BodyFault fault,
                                              std::string detail) {
  std::optional<ServerResponse> answer = core_->router().refuse_body(head, fault, detail);
  if (!answer) co_return;
  co_await answer_and_close(*this, std::move(*answer));
}

}  // namespace corvane::net::detail
