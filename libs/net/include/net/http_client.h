// Blocking HTTP client on libcurl.
//
// One `HttpClient` holds settings only; every `send` makes its own transfer, so a client may be
// shared by any number of threads (typically the blocking pool). Connections are closed after
// each exchange unless the options name a `ConnectionPool`, which keeps them open for the next. Every
// exchange is bounded: the connect time-out and the whole-exchange time-out always apply, and optionally
// separate bounds for "until the reply's status and headers" and "reading the reply body".
//
// Defaults: no redirects are followed, TLS peers are verified (certificate and host name), no
// proxy is taken from the environment, no User-Agent is sent, only http and https are spoken.
//
// Failures are corvane::Error values classified by net_error_kind() (net/net_error.h). Error
// texts name the method and the URL without userinfo, query or fragment, since those may hold
// credentials. A reply with any status (4xx and 5xx included) is a successful exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "net/headers.h"

namespace corvane::net {

using Milliseconds = std::chrono::milliseconds;

inline constexpr Milliseconds kDefaultConnectTimeout{15'000};
inline constexpr Milliseconds kDefaultRequestTimeout{30'000};
inline constexpr std::size_t kDefaultMaxResponseBytes = 64u * 1024 * 1024;

struct ConnectionPoolOptions {
  // An idle connection is closed, never reused, once it has waited this long.
  Milliseconds idle_lifetime{90'000};
  // Idle connections kept per origin (scheme, host and port); more are closed at once.
  std::size_t max_idle_per_host = 4;
};

// Connections left open after successful exchanges, for the next exchange with the same origin.
// Shared (through ClientOptions::pool) by any number of clients and threads; each connection
// serves one exchange at a time. A failed exchange's connection is never kept.
class ConnectionPool {
 public:
  explicit ConnectionPool(ConnectionPoolOptions options = {});
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const ConnectionPoolOptions& options() const noexcept { return options_; }

  struct State;  // the HTTP client's own
  State* state() const noexcept { return state_.get(); }

 private:
  ConnectionPoolOptions options_;
  std::unique_ptr<State> state_;
};

enum class ProxyMode {
  none,          // connect directly, whatever the environment says
  environment,   // honour http_proxy / https_proxy / no_proxy
  explicit_url,  // use ClientOptions::proxy_url
};

struct ClientOptions {
  Milliseconds connect_timeout = kDefaultConnectTimeout;
  // Bounds the whole exchange, from the start of the connection to the end of the reply body.
  // A zero (or negative) time-out fails every request at once as a time-out.
  Milliseconds timeout = kDefaultRequestTimeout;
  // Optional separate bounds: from the start until the final reply's headers have arrived, and
  // from then until the body has been read.
  std::optional<Milliseconds> response_timeout;
  std::optional<Milliseconds> body_timeout;
  // Buffered reply bodies longer than this fail with NetErrorKind::too_large.
  std::size_t max_response_bytes = kDefaultMaxResponseBytes;
  // 0: redirects are returned to the caller as they are.
  int max_redirects = 0;
  ProxyMode proxy = ProxyMode::none;
  std::string proxy_url;
  // Extra trusted certificates (PEM file) in addition to the system store; empty: system only.
  // Windows (Schannel): the file's certificates are the only trusted roots, the system store is
  // not asked.
  std::string ca_file;
  // Empty: no User-Agent header.
  std::string user_agent;
  // Send the URL's path exactly as given: no removal of "." and ".." segments. Signed requests
  // need it, since the signature covers the path the server receives.
  bool path_as_is = false;
  // TCP keep-alive probes once a connection has been idle this long (and then at this interval);
  // none when absent.
  std::optional<Milliseconds> tcp_keepalive_idle;
  // Keeps connections open between exchanges; copies of these options share it. None: every
  // exchange opens and closes its own connection.
  std::shared_ptr<ConnectionPool> pool;
};

// Supplies a request body piece by piece: fills `buffer` and returns the number of bytes written
// (0 only at the end of the body), or an error that ends the exchange.
using BodyReader = std::function<Result<std::size_t>(std::span<char> buffer)>;

struct StreamedBody {
  std::uint64_t size = 0;  // sent as Content-Length; the reader must supply exactly this many bytes
  BodyReader reader;
};

// No body at all (GET), an owned body, a borrowed buffer (the caller keeps it alive for the
// exchange; no copy is made) or a reader. Any body, an empty one included, is sent with a
// Content-Length header.
using RequestBody = std::variant<std::monostate, std::string, std::span<const char>, StreamedBody>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  RequestBody body;
  // When set, the reply's status and headers are kept even if reading its body fails; the body
  // is then empty and the failure is in HttpResponse::body_error.
  bool keep_reply_on_body_failure = false;
  // Setting the flag (from any thread) ends the exchange with NetErrorKind::cancelled.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::optional<Error> body_error;  // only with keep_reply_on_body_failure
};

// Receives a reply as it arrives: the status and headers once, then the body in pieces.
// An error from either callback ends the exchange with that error.
struct ResponseSink {
  std::function<Status(int status, const Headers& headers)> on_headers;
  std::function<Status(std::string_view data)> on_data;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});

  const ClientOptions& options() const noexcept { return options_; }

  // Sends the request and reads the whole reply into memory (bounded by max_response_bytes).
  Result<HttpResponse> send(const HttpRequest& request) const;

  // Sends the request and hands the reply to the sink as it arrives; the returned response has
  // the status and headers and an empty body. max_response_bytes does not apply.
  Result<HttpResponse> send(const HttpRequest& request, const ResponseSink& sink) const;

 private:
  Result<HttpResponse> send_impl(const HttpRequest& request, const ResponseSink* sink) const;

  ClientOptions options_;
};

}  // namespace corvane::net
