// Internals of the HTTP client shared by the blocking send (http_client.cpp) and the exchange
// run on an event loop (async_exchange.cpp): one libcurl transfer's state and callbacks, the
// set-up of its easy handle from the client's options and the request, the classification of
// libcurl's failures, and the idle connections of a ConnectionPool.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "net/net_error.h"
#include "net/url.h"

namespace corvane::net {

namespace detail {

using Clock = std::chrono::steady_clock;

// State of one exchange, shared with the libcurl callbacks.
struct Transfer {
  Transfer(const ClientOptions& o, const HttpRequest& r, const ResponseSink* s, Url u)
      : options(o), request(r), sink(s), url(std::move(u)) {}

  const ClientOptions& options;
  const HttpRequest& request;
  // Receives the reply as it arrives; none: the body is gathered in `body`.
  const ResponseSink* sink;
  Url url;  // the request's, parsed

  // "METHOD url-without-secrets", the start of every failure's text: made only when one is.
  std::string label() const { return request.method + " " + url.redacted(); }

  Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> headers_at;
  int status = 0;
  Headers headers;
  bool final_headers = false;
  bool headers_delivered = false;
  std::string body;
  std::optional<Error> failure;  // set by a callback that ended the transfer
  // Bytes of the reply's head so far, then of its trailers (reply_limits.h bounds both).
  std::size_t head_bytes = 0;
  // The last connection socket the transfer opened: the one a pooled multi handle then holds.
  curl_socket_t opened_socket = CURL_SOCKET_BAD;

  // Streamed request body.
  const StreamedBody* streamed = nullptr;
  std::uint64_t sent = 0;

  Error fail(NetErrorKind kind, std::string_view what) const {
    return net_error(kind, label() + ": " + std::string(what));
  }
};

// Hands the status and headers to the sink once (a no-op without a sink).
Status deliver_headers(Transfer& t);
// Runs the work of a libcurl callback. An exception must not unwind through libcurl's C frames:
// one that the work raises (a sink's, or a failed allocation) becomes the transfer's failure, if
// none is set yet, and the callback answers `refusal`, which ends the transfer.
template <typename Work, typename Answer>
Answer guarded_callback(Transfer& t, Answer refusal, Work&& work) noexcept {
  try {
    return work();
  } catch (const std::exception& e) {
    if (!t.failure)
      t.failure = t.fail(NetErrorKind::other, std::string("reading the reply failed (") + e.what() + ")");
  } catch (...) {
    if (!t.failure) t.failure = t.fail(NetErrorKind::other, "reading the reply failed");
  }
  return refusal;
}
// The libcurl callbacks (header lines, body data, request body); `user` is the Transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user);

// The failures of the optional phase bounds (ClientOptions::response_timeout, body_timeout).
Error reply_timed_out(const Transfer& t);
Error body_timed_out(const Transfer& t);

// The failure of a finished transfer as a classified Error.
Error classify(const Transfer& t, CURL* easy, CURLcode code, const char* detail_buffer, const Url& url);
// "scheme://host:port": connections are kept and reused per origin.
std::string origin_of(const Url& url);

Status global_init();

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using SlistHandle = std::unique_ptr<curl_slist, SlistDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// One request's transfer, checked and prepared (prepare_transfer), then its easy handle set up
// (configure_easy) and not yet started. The transfer refers to the options and the request it
// was made from, and a body given as text or bytes is sent from where it lies: all of them must
// outlive the set-up.
struct EasySetup {
  const Url& url() const { return transfer->url; }
  std::string origin;
  std::unique_ptr<Transfer> transfer;
  SlistHandle header_list;
  EasyHandle easy;
  std::unique_ptr<char[]> detail;  // libcurl's error text (CURL_ERROR_SIZE)
};
Result<EasySetup> prepare_transfer(const ClientOptions& options, const HttpRequest& request,
                                   const ResponseSink* sink);
// The checks of prepare_transfer alone (the URL, the method, the headers, the time-outs and the
// body), with their errors: the setup without a header list or an easy handle.
Result<EasySetup> check_transfer(const ClientOptions& options, const HttpRequest& request,
                                 const ResponseSink* sink);
// Sets the request's options on `easy` (reset first), or on a new handle when it is null.
Status configure_easy(EasySetup& setup, EasyHandle easy);

// A multi handle, with the connection its cache may hold for the next exchange, and the easy
// handle that served the last one (kept only by exchanges on an event loop; reset before reuse).
struct PooledHandles {
  MultiHandle multi;
  EasyHandle easy;
  // The timer an exchange on a single-threaded event loop used for libcurl's time-outs: the next
  // one takes it over instead of arming a timer of its own for the same time-outs.
  std::shared_ptr<void> timer;
  // The socket of the connection in the multi handle's cache (none for a new multi handle).
  curl_socket_t connection = CURL_SOCKET_BAD;
};

// The outcome of a finished transfer, as HttpClient::send gives it.
Result<HttpResponse> finish_transfer(EasySetup& setup, CURLcode code);

}  // namespace detail

// Each idle connection waits in the cache of its own multi handle, which serves one exchange at a
// time; a lease takes the most recently used one of its origin. Connections of blocking sends and
// of exchanges on an event loop wait apart: the latter's sockets belong to the event loop. The
// connections of exchanges spoken on an Asio socket (plain_exchange.cpp) wait in a list of their
// own, per origin and event loop.
struct ConnectionPool::State {
  struct Idle {
    detail::PooledHandles handles;
    detail::Clock::time_point since;
  };
  using IdleMap = std::map<std::string, std::vector<Idle>, std::less<>>;
  struct IdleLink {
    std::shared_ptr<void> link;  // plain_exchange.cpp's own connection type
    detail::Clock::time_point since;
  };
  using IdleLinks = std::map<std::string, std::vector<IdleLink>, std::less<>>;

  // The event loop's sockets (curl_exchange.cpp); declared first, so that it outlives the idle
  // multi handles whose connections close through it.
  std::shared_ptr<void> loop_sockets;
  std::mutex mutex;
  IdleMap idle;
  IdleMap idle_on_loop;
  IdleLinks idle_links;

  // Moves the entries idle for longer than `lifetime` into `expired` (closed by the caller,
  // outside the lock).
  static void drop_expired(IdleMap& map, Milliseconds lifetime, std::vector<detail::PooledHandles>& expired);
};

namespace detail {

// The handles for one exchange: pooled ones of the origin when there are some, else a new multi
// handle (and no easy handle). Pooled handles whose connection is no longer quiet (bytes or the
// end of the stream arrived while it waited) are closed, not leased: libcurl would send the next
// request on it and take what had arrived as its answer.
PooledHandles lease_handles(ConnectionPool::State* pool,
                            ConnectionPool::State::IdleMap ConnectionPool::State::*map, Milliseconds lifetime,
                            std::string_view origin);
// The socket of the connection a multi handle's cache holds after a transfer that began with
// `leased` (the handles' connection): the one the transfer opened, if it opened one.
inline curl_socket_t connection_after(const Transfer& t, curl_socket_t leased) {
  return t.opened_socket != CURL_SOCKET_BAD ? t.opened_socket : leased;
}
// Keeps the handles (and the connection in the multi handle's cache) for the next exchange of the
// origin, closing the oldest of the origin beyond the limit.
void give_back(ConnectionPool::State& pool, ConnectionPool::State::IdleMap ConnectionPool::State::*map,
               const ConnectionPoolOptions& options, std::string origin, PooledHandles handles);

}  // namespace detail

}  // namespace corvane::net
