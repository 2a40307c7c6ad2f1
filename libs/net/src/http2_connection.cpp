// HTTP/2 on a server connection (cleartext, prior knowledge), on nghttp2's session: the session
// parses what the socket delivers and produces the bytes to send; this file moves the bytes, turns
// each stream's request into a ServerRequest for the router, and gives the handler a writer whose
// answer becomes the stream's response.
//
// Everything here runs on the connection's executor, in order: the reader (the connection's coroutine), the
// writer coroutine, the timers and every handler, so the session is never used from two threads.
//
// Limits, as on HTTP/1.1: a request's header and body sizes (431 and 413, the body's refusal as
// the router says), the time to receive a request's head and then its body (when the head's
// passes the stream is reset; when the body's passes, the router's answer to an incomplete body
// goes out, or the stream is reset), the idle time of a connection without streams (GOAWAY, then
// closed), the write time-out of every answer piece; at most 64 streams (and 64 running handlers)
// at once per connection. nghttp2 bounds a header block's CONTINUATION frames and each header
// field; the fields kept are bounded here. A streamed answer is taken piece by piece: a write returns once
// the session has taken the piece, which flow control allows only as the client reads, so a client that does
// not read holds the handler back.
//
// A client that keeps a window closed (SETTINGS_INITIAL_WINDOW_SIZE 0, no WINDOW_UPDATE) holds
// its streams' answers: a stream whose answer has waited on a closed window for the server's
// window stall time-out is reset (CANCEL), and a connection none of whose streams makes progress
// (each still waits for its head, or its answer waits on a closed window) counts as waiting for a
// head, so at the connection cap it is closed first, as a silent HTTP/1.1 connection is. What the
// answers of a connection hold in bytes the session has not taken is bounded: a handler that
// would start while they hold kMaxUnsentBytes is not started and its stream is refused
// (REFUSED_STREAM: not processed, the client may ask again). A shared body (a static asset) is
// sent from where it lies and counts for nothing.
//
// nghttp2 calls the callbacks below from C: none lets an exception out. A failure while a
// stream's frames are taken in (memory for a field, the router's head check) resets that stream
// (INTERNAL_ERROR; a head check that fails answers 500); one that leaves the session unusable ends
// the connection with GOAWAY.
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <span>

#include "net/owned_spawn.h"
#include "net/status_text.h"
#include "server_internal.h"

namespace corvane::net::detail {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBytes = 64 * 1024;
// Bytes gathered from the session before one socket write.
constexpr std::size_t kWriteBatchBytes = 64 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 64;
constexpr std::int32_t kStreamWindowBytes = 1024 * 1024;
constexpr std::int32_t kConnectionWindowBytes = 16 * 1024 * 1024;
// The bytes of answers not yet taken by the session that a connection may hold before it starts
// no further handler (shared bodies are not counted). Handlers start one after another, and one
// that answers at once has handed its body over before the next starts.
constexpr std::size_t kMaxUnsentBytes = 1024 * 1024;

using Clock = asio::steady_timer::clock_type;

// Header fields that HTTP/2 forbids (RFC 9113, section 8.2.2); a handler's answer never carries
// them there.
bool is_connection_specific(std::string_view name) {
  for (std::string_view forbidden :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"}) {
    if (equals_ignore_case(name, forbidden)) return true;
  }
  return false;
}

// The request's content-length, when it has one that reads as a number.
std::optional<std::uint64_t> announced_length(const ServerRequest& request) {
  const auto value = request.header("content-length");
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  std::uint64_t length = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

struct Http2Stream {
  explicit Http2Stream(asio::any_io_executor executor, std::int32_t stream_id)
      : id(stream_id), receive_deadline(executor), progress(executor) {}

  std::int32_t id;
  ServerRequest request;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool body_too_large = false;
  bool dispatched = false;
  bool head_done = false;      // the request's HEADERS (with their CONTINUATIONs) have arrived
  bool request_ended = false;  // the client sent the end of its request
  // The router's head check refused the request: the answer, sent without waiting for the body.
  std::optional<ServerResponse> refusal;
  bool closed = false;  // the session closed the stream (answered, reset by either side)
  bool reset_sent = false;
  asio::steady_timer receive_deadline;

  // The answer's body, of which the session has taken `taken` bytes: a shared body, or the bytes
  // handed over (a whole body, or the pieces of a streamed one not yet taken).
  SharedBody shared;
  std::string pending;
  std::size_t taken = 0;
  bool answering = false;   // the answer's body comes through read_body
  bool body_ended = false;  // no more body will come
  bool deferred = false;    // the session waits for resume_data
  // Since when the answer has waited on a closed flow-control window; unset while it does not.
  std::optional<Clock::time_point> stalled_since;
  // Woken whenever the session took body bytes or the stream closed.
  asio::steady_timer progress;
  asio::cancellation_signal cancel;

  std::string_view body() const noexcept {
    return shared ? std::string_view(*shared) : std::string_view(pending);
  }
  std::size_t untaken() const noexcept { return body().size() - taken; }
  // Lets go of the answer's bytes (the stream closed: nothing more is sent).
  void drop_body() noexcept {
    shared.reset();
    std::string().swap(pending);
    taken = 0;
  }
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  explicit Http2Session(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)),
        executor_(connection_->stream().get_executor()),
        wake_(executor_),
        idle_timer_(executor_),
        stall_timer_(executor_),
        writer_done_(executor_),
        handlers_done_(executor_) {}
  ~Http2Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  asio::awaitable<void> run(beast::flat_buffer& initial);
  void on_server_stop();
  void force_close();

  // --- used by the writers of the streams ---
  bool stream_open(const Http2Stream& stream) const { return !ended_ && !stream.closed; }
  const ServerOptions& options() const { return connection_->core().options(); }
  Status submit_response(Http2Stream& stream, int status, const Headers& headers,
                         std::optional<std::size_t> content_length, bool with_body);
  // Hands the stream's new body bytes (or its end) to the session.
  void body_changed(Http2Stream& stream);
  // Waits until the session has taken every body byte of the stream; false when the stream
  // closed first or the write time-out passed (the stream is then reset).
  asio::awaitable<bool> wait_taken(std::shared_ptr<Http2Stream> stream);
  void reset(Http2Stream& stream, std::uint32_t error_code);
  // The bytes of the streams' answers that the session has not taken yet, shared bodies aside.
  std::size_t unsent_bytes() const noexcept;

 private:
  Status start_session();
  void wake_writer();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> write_batches();
  // After the session read or wrote: starts the stall clock of each answer that waits on a closed
  // window and stops that of one that no longer does, and tells the connection whether it makes
  // progress (what the connection cap may close).
  void note_progress();
  void arm_stall_timer(Clock::time_point deadline);
  void reset_stalled_streams();
  // Resets a stream whose frames could not be taken in; inside nghttp2's callbacks.
  void fail_stream(std::int32_t stream_id) noexcept;
  void end();
  void cancel_handlers();
  void arm_idle_timer();
  void arm_receive_deadline(const std::shared_ptr<Http2Stream>& stream, std::chrono::milliseconds timeout);
  void dispatch(const std::shared_ptr<Http2Stream>& stream);
  friend asio::awaitable<void> run_stream(std::shared_ptr<Http2Session> self,
                                          std::shared_ptr<Http2Stream> stream);
  Http2Stream* find(std::int32_t stream_id);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t flags, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user);
  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user);

  std::shared_ptr<Connection> connection_;
  asio::any_io_executor executor_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
  asio::steady_timer wake_;
  bool wake_requested_ = false;
  asio::steady_timer idle_timer_;
  // Fires when the first answer waiting on a closed window has waited for the stall time-out.
  asio::steady_timer stall_timer_;
  bool stall_armed_ = false;
  Clock::time_point stall_deadline_;
  asio::steady_timer writer_done_;
  bool writer_running_ = false;
  asio::steady_timer handlers_done_;
  // The streams whose handler runs; a stream stays here after the session closed it.
  std::map<std::int32_t, std::shared_ptr<Http2Stream>> handling_;
  bool reading_ = true;
  bool ended_ = false;  // the socket is closed; nothing more is read or written
};

namespace {

// The writer of one stream's answer.
class Http2Writer final : public ResponseWriter {
 public:
  Http2Writer(std::shared_ptr<Http2Session> session, std::shared_ptr<Http2Stream> stream, bool head)
      : session_(std::move(session)), stream_(std::move(stream)), head_(head) {}

  bool started() const override { return started_; }
  bool finished() const { return finished_; }

  void close_connection() override {
    // Only this stream is cut off: the connection carries other streams.
    if (!finished_) {
      started_ = true;
      session_->reset(*stream_, NGHTTP2_INTERNAL_ERROR);
    }
  }

  asio::awaitable<Status> send(ServerResponse response) override {
    if (started_) co_return Error("a response was already started");
    started_ = true;
    if (!check_response_headers(response.headers))
      response = ServerResponse::text(500, "Internal Server Error");
    if (!session_->stream_open(*stream_))
      co_return Error("writing the response failed: the stream is closed");
    const std::size_t length = response.body_bytes().size();
    const bool with_body = !head_ && length > 0;
    if (with_body && response.shared_body) {
      stream_->shared = std::move(response.shared_body);
    } else if (with_body) {
      stream_->pending = std::move(response.body);
    }
    stream_->body_ended = true;
    if (auto s = session_->submit_response(*stream_, response.status, response.headers, length, with_body);
        !s) {
      co_return s;
    }
    finished_ = true;
    // The call is built before it is awaited (GCC 12 destroys an awaited call's argument twice).
    auto taking = session_->wait_taken(stream_);
    const bool taken = co_await std::move(taking);
    if (!taken) co_return Error("writing the response failed");
    co_return Status();
  }

  asio::awaitable<Status> begin_chunked(int status, Headers headers) override {
    if (started_) co_return Error("a response was already started");
    started_ = true;
    if (auto s = check_response_headers(headers); !s) {
      session_->reset(*stream_, NGHTTP2_INTERNAL_ERROR);
      co_return s;
    }
    if (!session_->stream_open(*stream_))
      co_return Error("writing the response failed: the stream is closed");
    if (head_) stream_->body_ended = true;
    if (auto s = session_->submit_response(*stream_, status, headers, std::nullopt, !head_); !s) co_return s;
    chunked_ = true;
    if (head_) finished_ = true;
    co_return Status();
  }

  asio::awaitable<Status> write_chunk(std::string_view data) override {
    if (!chunked_) co_return Error("no chunked response in progress");
    if (data.empty() || head_) co_return Status();
    if (!session_->stream_open(*stream_))
      co_return Error("writing the response failed: the stream is closed");
    stream_->pending.append(data);
    session_->body_changed(*stream_);
    // The call is built before it is awaited (GCC 12 destroys an awaited call's argument twice).
    auto taking = session_->wait_taken(stream_);
    const bool taken = co_await std::move(taking);
    if (!taken) co_return Error("writing the response failed");
    co_return Status();
  }

  asio::awaitable<Status> begin_chunked_with(int status, Headers headers, std::span<const std::string> pieces,
                                             bool last) override {
    const Status begun = co_await begin_chunked(status, std::move(headers));
    if (!begun) co_return begun;
    co_return co_await write_chunks(pieces, last);
  }

  asio::awaitable<Status> write_chunks(std::span<const std::string> pieces, bool last) override {
    if (!chunked_) co_return Error("no chunked response in progress");
    if (last) chunked_ = false;
    if (head_) co_return Status();
    if (!session_->stream_open(*stream_))
      co_return Error("writing the response failed: the stream is closed");
    for (const std::string& piece : pieces) stream_->pending.append(piece);
    if (last) {
      stream_->body_ended = true;
      finished_ = true;
    }
    if (stream_->untaken() == 0 && !last) co_return Status();
    session_->body_changed(*stream_);
    // The call is built before it is awaited (GCC 12 destroys an awaited call's argument twice).
    auto taking = session_->wait_taken(stream_);
    const bool taken = co_await std::move(taking);
    if (!taken) co_return Error("writing the response failed");
    co_return Status();
  }

  asio::awaitable<Status> end_chunked() override {
    if (!chunked_) co_return Error("no chunked response in progress");
    chunked_ = false;
    if (head_) co_return Status();
    if (!session_->stream_open(*stream_))
      co_return Error("writing the response failed: the stream is closed");
    stream_->body_ended = true;
    finished_ = true;
    session_->body_changed(*stream_);
    // The call is built before it is awaited (GCC 12 destroys an awaited call's argument twice).
    auto taking = session_->wait_taken(stream_);
    const bool taken = co_await std::move(taking);
    if (!taken) co_return Error("writing the response failed");
    co_return Status();
  }

 private:
  std::shared_ptr<Http2Session> session_;
  std::shared_ptr<Http2Stream> stream_;
  bool head_;
  bool started_ = false;
  bool chunked_ = false;
  bool finished_ = false;  // the whole answer was handed over (or the stream reset)
};

}  // namespace

// --- the session -------------------------------------------------------------------------------

Status Http2Session::start_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return Error("HTTP/2 session set-up failed");
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  const int created = nghttp2_session_server_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    session_ = nullptr;
    return Error("HTTP/2 session set-up failed");
  }
  const std::uint32_t header_list =
      static_cast<std::uint32_t>(std::min<std::size_t>(options().max_header_bytes, UINT32_MAX));
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindowBytes)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, header_list},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindowBytes) != 0) {
    return Error("HTTP/2 session set-up failed");
  }
  return {};
}

asio::awaitable<void> Http2Session::run(beast::flat_buffer& initial) {
  if (!start_session()) co_return;
  writer_running_ = true;
  asio::co_spawn(executor_, write_loop(), asio::detached);
  connection_->set_awaiting_head(true);
  arm_idle_timer();

  auto feed = [this](const std::uint8_t* data, std::size_t size) {
    const ssize_t used = nghttp2_session_mem_recv(session_, data, size);
    if (used < 0) {
      // A fatal error (a bad preface among them): say so if the session still can, then stop.
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      reading_ = false;
    } else if (nghttp2_session_want_read(session_) == 0) {
      reading_ = false;
    }
    // Window updates and settings may have opened windows, streams begun or ended.
    note_progress();
    wake_writer();
  };
  const auto first = initial.cdata();
  feed(static_cast<const std::uint8_t*>(first.data()), first.size());
  initial.consume(initial.size());

  // Read into the connection's buffer, whose room is there already (a buffer of the session's
  // own would cost each connection another kReadBytes whether its peer sends anything or not).
  while (reading_ && !ended_) {
    auto [ec, n] =
        co_await connection_->stream().socket().async_read_some(initial.prepare(kReadBytes), kAwait);
    if (ec || ended_) {
      // The peer closed or reset, the connection was closed here, or a time-out closed it.
      end();
      break;
    }
    initial.commit(n);
    const auto read = initial.cdata();
    feed(static_cast<const std::uint8_t*>(read.data()), read.size());
    initial.consume(initial.size());
  }
  // The writer sends what the session still holds (a GOAWAY) and closes.
  while (writer_running_) {
    writer_done_.expires_at(asio::steady_timer::time_point::max());
    co_await writer_done_.async_wait(kAwait);
  }
  end();
  // The peer is gone: the handlers still running have nobody to answer.
  cancel_handlers();
  while (!handling_.empty()) {
    handlers_done_.expires_at(asio::steady_timer::time_point::max());
    co_await handlers_done_.async_wait(kAwait);
  }
}

void Http2Session::wake_writer() {
  wake_requested_ = true;
  wake_.cancel();
}

asio::awaitable<void> Http2Session::write_loop() {
  auto self = shared_from_this();
  try {
    co_await write_batches();
  } catch (...) {
    // No memory for a batch: the connection ends.
  }
  end();
  writer_running_ = false;
  writer_done_.cancel();
}

asio::awaitable<void> Http2Session::write_batches() {
  std::string batch;
  while (!ended_) {
    batch.clear();
    bool failed = false;
    while (batch.size() < kWriteBatchBytes) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    // What the session could not send for want of a window waits from now on.
    note_progress();
    // Handlers waiting for their pieces to be taken may go on.
    for (auto& [id, stream] : streams_) stream->progress.cancel();
    if (!batch.empty()) {
      connection_->stream().expires_after(options().write_timeout);
      auto [ec, n] = co_await asio::async_write(connection_->stream(), asio::buffer(batch), kAwait);
      (void)n;
      connection_->stream().expires_never();
      if (ec) failed = true;
    }
    if (failed) break;
    if (!batch.empty()) continue;
    if (nghttp2_session_want_write(session_) == 0 && (!reading_ || nghttp2_session_want_read(session_) == 0))
      break;
    if (!wake_requested_) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kAwait);
    }
    wake_requested_ = false;
  }
}

void Http2Session::end() {
  if (ended_) return;
  ended_ = true;
  reading_ = false;
  connection_->close_socket();
  idle_timer_.cancel();
  stall_timer_.cancel();
  wake_writer();
  for (auto& [id, stream] : streams_) {
    stream->receive_deadline.cancel();
    stream->progress.cancel();
  }
}

void Http2Session::arm_idle_timer() {
  idle_timer_.expires_after(options().head_timeout);
  idle_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->ended_ || !self->streams_.empty()) return;
    nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(self->session_), NGHTTP2_NO_ERROR, nullptr,
                          0);
    self->wake_writer();
  });
}

void Http2Session::on_server_stop() {
  if (ended_ || session_ == nullptr) return;
  // Streams already begun may finish within the grace period; no new ones are taken.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  wake_writer();
}

void Http2Session::force_close() {
  cancel_handlers();
  end();
}

void Http2Session::cancel_handlers() {
  // A copy: a cancelled handler may end its stream while the signals are emitted.
  std::vector<std::shared_ptr<Http2Stream>> open;
  for (auto& [id, stream] : handling_) open.push_back(stream);
  for (auto& stream : open) stream->cancel.emit(asio::cancellation_type::terminal);
}

Http2Stream* Http2Session::find(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Session::reset(Http2Stream& stream, std::uint32_t error_code) {
  if (ended_ || stream.closed || stream.reset_sent) return;
  stream.reset_sent = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
  wake_writer();
}

void Http2Session::fail_stream(std::int32_t stream_id) noexcept {
  if (ended_) return;
  auto it = streams_.find(stream_id);
  if (it != streams_.end()) {
    if (it->second->closed || it->second->reset_sent) return;
    it->second->reset_sent = true;
  }
  // The reader wakes the writer once the session has taken in what it reads now.
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
}

std::size_t Http2Session::unsent_bytes() const noexcept {
  std::size_t bytes = 0;
  for (const auto& [id, stream] : streams_) bytes += stream->pending.size();
  return bytes;
}

void Http2Session::note_progress() {
  if (ended_ || session_ == nullptr) return;
  const auto now = Clock::now();
  const std::int32_t connection_window = nghttp2_session_get_remote_window_size(session_);
  bool progressing = false;
  std::optional<Clock::time_point> first_stall;
  for (auto& [id, stream] : streams_) {
    if (stream->closed || stream->reset_sent) continue;  // on its way out
    const bool waits =
        stream->answering && stream->untaken() > 0 &&
        std::min(connection_window, nghttp2_session_get_stream_remote_window_size(session_, id)) <= 0;
    if (!waits) {
      stream->stalled_since.reset();
      // From its whole head on, a stream is busy with its request or its answer.
      if (stream->head_done) progressing = true;
      continue;
    }
    if (!stream->stalled_since) stream->stalled_since = now;
    if (!first_stall || *stream->stalled_since < *first_stall) first_stall = stream->stalled_since;
  }
  connection_->set_awaiting_head(!progressing);
  if (first_stall) arm_stall_timer(*first_stall + options().window_stall_timeout);
}

void Http2Session::arm_stall_timer(Clock::time_point deadline) {
  if (stall_armed_ && stall_deadline_ <= deadline) return;
  stall_armed_ = true;
  stall_deadline_ = deadline;
  stall_timer_.expires_at(deadline);
  stall_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    // Moved earlier (another wait is armed), or the session ended.
    if (ec || !self || self->ended_) return;
    self->stall_armed_ = false;
    try {
      self->reset_stalled_streams();
    } catch (...) {
      // No memory to arm the timer again: the connection ends rather than hold its streams.
      self->end();
    }
  });
}

void Http2Session::reset_stalled_streams() {
  const auto now = Clock::now();
  for (auto& [id, stream] : streams_) {
    if (stream->stalled_since && now - *stream->stalled_since >= options().window_stall_timeout)
      reset(*stream, NGHTTP2_CANCEL);
  }
  // The timer again for those that have waited less.
  note_progress();
}

Status Http2Session::submit_response(Http2Stream& stream, int status, const Headers& headers,
                                     std::optional<std::size_t> content_length, bool with_body) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(status));
  for (const auto& [name, value] : headers) {
    if (is_connection_specific(name)) continue;
    if (content_length && equals_ignore_case(name, "content-length")) continue;
    fields.emplace_back(lower(name), value);
  }
  if (content_length) fields.emplace_back("content-length", std::to_string(*content_length));
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                   reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &read_body;
  if (nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), with_body ? &provider : nullptr) !=
      0) {
    return Error("writing the response failed: the stream is closed");
  }
  stream.answering = with_body;
  wake_writer();
  return {};
}

void Http2Session::body_changed(Http2Stream& stream) {
  if (ended_ || stream.closed) return;
  if (stream.deferred) {
    stream.deferred = false;
    nghttp2_session_resume_data(session_, stream.id);
  }
  wake_writer();
}

asio::awaitable<bool> Http2Session::wait_taken(std::shared_ptr<Http2Stream> stream) {
  const auto deadline = asio::steady_timer::clock_type::now() + options().write_timeout;
  while (stream->untaken() > 0) {
    if (ended_ || stream->closed) co_return false;
    if (asio::steady_timer::clock_type::now() >= deadline) {
      reset(*stream, NGHTTP2_CANCEL);
      co_return false;
    }
    stream->progress.expires_at(deadline);
    co_await stream->progress.async_wait(kAwait);
  }
  // Taken pieces are kept until the end of the answer only as far as they are not yet taken (a
  // shared body is only ever a whole answer).
  if (stream->shared) {
    stream->shared.reset();
  } else {
    stream->pending.erase(0, stream->taken);
  }
  stream->taken = 0;
  co_return !ended_;
}

// --- requests ----------------------------------------------------------------------------------

void Http2Session::dispatch(const std::shared_ptr<Http2Stream>& stream) {
  stream->dispatched = true;
  stream->receive_deadline.cancel();
  handling_[stream->id] = stream;
  // Started after the session has finished with the bytes it is parsing now.
  asio::post(executor_, [self = shared_from_this(), stream] {
    try {
      spawn_cancellable(self->executor_, run_stream(self, stream), stream, &Http2Stream::cancel);
    } catch (...) {
      // Without memory for the handler's task: the stream is reset, the connection goes on.
      self->handling_.erase(stream->id);
      self->reset(*stream, NGHTTP2_INTERNAL_ERROR);
    }
  });
}

asio::awaitable<void> run_stream(std::shared_ptr<Http2Session> self, std::shared_ptr<Http2Stream> stream) {
  ServerRequest& request = stream->request;
  // On the heap: GCC 12 placed this object outside the coroutine frame.
  auto writer_holder = std::make_unique<Http2Writer>(self, stream, request.method == "HEAD");
  Http2Writer& writer = *writer_holder;
  try {
    if (stream->headers_too_large || request.path.empty()) {
      const int status = stream->headers_too_large ? 431 : 400;
      ServerResponse response = ServerResponse::text(status, status_text(status));
      const Status sent = co_await writer.send(std::move(response));
      (void)sent;
    } else if (stream->body_too_large) {
      const std::string detail =
          "the body exceeds the limit of " + std::to_string(self->options().max_body_bytes) + " bytes";
      std::optional<ServerResponse> answer =
          self->connection_->core().router().refuse_body(request, BodyFault::too_large, detail);
      if (answer) {
        const Status sent = co_await writer.send(std::move(*answer));
        (void)sent;
      } else {
        writer.close_connection();
      }
    } else if (stream->refusal) {
      ServerResponse response = std::move(*stream->refusal);
      const Status sent = co_await writer.send(std::move(response));
      // The rest of the body is not wanted: the client may stop sending it (the reset follows the
      // whole answer, which the session has taken by now).
      if (sent && !stream->request_ended) self->reset(*stream, NGHTTP2_NO_ERROR);
    } else if (self->unsent_bytes() >= kMaxUnsentBytes) {
      // The client has left enough of this connection's answers untaken: this request is not
      // processed, and the client may ask again.
      self->reset(*stream, NGHTTP2_REFUSED_STREAM);
    } else {
      const bool failed = co_await route_request(&self->connection_->core().router(), &request, &writer);
      // An answer cut off or left unfinished: the client must not take it for whole.
      if (failed || !writer.finished()) writer.close_connection();
    }
  } catch (...) {
    // Cancelled because the connection ended, or the router's body refusal failed: a stream left
    // without its whole answer is reset.
    if (!writer.finished()) writer.close_connection();
  }
  self->handling_.erase(stream->id);
  self->handlers_done_.cancel();
}

int Http2Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // A handler goes on after the client reset its stream, so the session's stream limit alone
  // does not bound the handlers: a client that resets every request could start any number.
  if (self->handling_.size() >= kMaxConcurrentStreams) {
    nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  try {
    auto stream = std::make_shared<Http2Stream>(self->executor_, frame->hd.stream_id);
    stream->request.remote_address = self->connection_->remote_address();
    stream->request.remote_port = self->connection_->remote_port();
    self->streams_[stream->id] = stream;
    self->idle_timer_.cancel();
    // The head must arrive within the head time-out, then the body within the body time-out.
    self->arm_receive_deadline(stream, self->options().head_timeout);
  } catch (...) {
    // No memory for the stream: nghttp2 resets it (INTERNAL_ERROR) and skips its fields.
    if (Http2Stream* stream = self->find(frame->hd.stream_id)) stream->reset_sent = true;
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

void Http2Session::arm_receive_deadline(const std::shared_ptr<Http2Stream>& stream,
                                        std::chrono::milliseconds timeout) {
  stream->receive_deadline.expires_after(timeout);
  stream->receive_deadline.async_wait([weak = weak_from_this(),
                                       id = stream->id](const boost::system::error_code& ec) {
    auto session = weak.lock();
    if (ec || !session) return;
    auto it = session->streams_.find(id);
    if (it == session->streams_.end() || it->second->dispatched) return;
    const std::shared_ptr<Http2Stream> late = it->second;
    try {
      if (late->head_done && !late->headers_too_large && !late->body_too_large && !late->reset_sent) {
        // The body stopped short: answered as the router answers an incomplete body.
        const std::string detail = "the body did not arrive within " +
                                   std::to_string(session->options().body_timeout.count()) + " ms";
        late->refusal =
            session->connection_->core().router().refuse_body(late->request, BodyFault::incomplete, detail);
        if (late->refusal) {
          session->dispatch(late);
          return;
        }
      }
    } catch (...) {
      // The refusal (or its start) failed: the stream is reset as without one.
      session->handling_.erase(id);
    }
    session->reset(*late, NGHTTP2_CANCEL);
  });
}

int Http2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_bytes,
                            std::size_t namelen, const std::uint8_t* value_bytes, std::size_t valuelen,
                            std::uint8_t, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Http2Stream* stream = self->find(frame->hd.stream_id);
  if (stream == nullptr || stream->reset_sent) return 0;
  // Counted as the HTTP/1.1 header line "name: value\r\n" would be.
  stream->header_bytes += namelen + valuelen + 4;
  if (stream->header_bytes > self->options().max_header_bytes) stream->headers_too_large = true;
  if (stream->headers_too_large) return 0;
  try {
    const std::string_view name(reinterpret_cast<const char*>(name_bytes), namelen);
    std::string value(reinterpret_cast<const char*>(value_bytes), valuelen);
    ServerRequest& request = stream->request;
    if (name == ":method") {
      request.method = std::move(value);
    } else if (name == ":path") {
      request.target = std::move(value);
      const auto q = request.target.find('?');
      request.path = request.target.substr(0, q);
      request.query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
    } else if (name == ":authority") {
      if (!request.headers.contains("host")) request.headers.add("host", std::move(value));
    } else if (!name.empty() && name.front() != ':') {
      request.headers.add(std::string(name), std::move(value));
    }
  } catch (...) {
    // No memory for the field: nghttp2 resets the stream (INTERNAL_ERROR) and skips the rest.
    stream->reset_sent = true;
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

int Http2Session::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end() || it->second->dispatched || it->second->reset_sent) return 0;
  Http2Stream& stream = *it->second;
  if (stream.body_too_large || stream.request.body.size() + len > self->options().max_body_bytes) {
    // The rest is read away and dropped; the refusal answers once the request ends (a client still
    // sending when an early answer and a reset come may lose the answer).
    stream.body_too_large = true;
    std::string().swap(stream.request.body);
    return 0;
  }
  try {
    stream.request.body.append(reinterpret_cast<const char*>(data), len);
  } catch (...) {
    self->fail_stream(stream_id);
  }
  return 0;
}

int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  Http2Stream& stream = *it->second;
  const bool ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (ended) stream.request_ended = true;
  if (stream.dispatched || stream.reset_sent) return 0;
  try {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      stream.head_done = true;
      if (!stream.headers_too_large && !stream.request.path.empty()) {
        // The head is complete: the router's check may refuse it before any of the body arrives.
        stream.request.body_follows = !ended;
        try {
          stream.refusal = self->connection_->core().router().check_head(stream.request);
        } catch (...) {
          // The check failed: the request is answered as one whose handler failed.
          stream.refusal = ServerResponse::text(500, status_text(500));
        }
        // A body announced over the limit is not kept from its first byte; it is refused once it
        // ends, as one that grows over the limit is.
        const std::optional<std::uint64_t> length = announced_length(stream.request);
        if (length && *length > self->options().max_body_bytes) stream.body_too_large = true;
        if (stream.refusal) {
          self->dispatch(it->second);
          return 0;
        }
      }
      if (!ended) self->arm_receive_deadline(it->second, self->options().body_timeout);
    }
    if (ended) self->dispatch(it->second);
  } catch (...) {
    // No memory to go on with the request (its refusal, its handler's start).
    self->handling_.erase(stream.id);
    self->fail_stream(stream.id);
  }
  return 0;
}

int Http2Session::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  Http2Stream& stream = *it->second;
  stream.closed = true;
  stream.drop_body();
  try {
    stream.receive_deadline.cancel();
    stream.progress.cancel();
    self->streams_.erase(it);
    if (self->streams_.empty() && !self->ended_) self->arm_idle_timer();
  } catch (...) {
    // A connection whose idle time cannot be bounded any more ends (GOAWAY).
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// Copies only: nothing here can throw.
ssize_t Http2Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* stream = static_cast<Http2Stream*>(source->ptr);
  const std::size_t n = std::min(length, stream->untaken());
  if (n > 0) {
    std::memcpy(buf, stream->body().data() + stream->taken, n);
    stream->taken += n;
  }
  if (stream->untaken() == 0) {
    if (stream->body_ended) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      stream->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection, std::shared_ptr<Http2Session>& slot,
                                  beast::flat_buffer& buffer) {
  auto session = std::make_shared<Http2Session>(std::move(connection));
  slot = session;
  try {
    co_await session->run(buffer);
  } catch (...) {
    slot.reset();
    throw;
  }
  slot.reset();
}

void http2_on_server_stop(Http2Session& session) {
  session.on_server_stop();
}
void http2_force_close(Http2Session& session) {
  session.force_close();
}

}  // namespace corvane::net::detail
