#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/duration_text.h"
#include "net/net_error.h"
#include "net/url.h"

namespace corvane::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kUploadBufferBytes = 512 * 1024;
constexpr int kWsaConnectionRefused = 10061;
// How often a transfer wakes to check the cancel flag and the reply/body bounds.
constexpr std::chrono::milliseconds kBoundsCheckInterval{50};

Status global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK)
    return Error(std::string("libcurl initialisation failed: ") + curl_easy_strerror(code));
  return {};
}

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_token(std::string_view method) {
  return is_valid_header_name(method);
}

// State of one exchange, shared with the libcurl callbacks.
struct Transfer {
  Transfer(const ClientOptions& o, const HttpRequest& r, const ResponseSink* s, std::string l)
      : options(o), request(r), sink(s), label(std::move(l)) {}

  const ClientOptions& options;
  const HttpRequest& request;
  const ResponseSink* sink;
  std::string label;  // "METHOD url-without-secrets"

  Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> headers_at;
  int status = 0;
  Headers headers;
  bool final_headers = false;
  bool headers_delivered = false;
  std::string body;
  std::optional<Error> failure;  // set by a callback that ended the transfer

  // Streamed request body.
  const StreamedBody* streamed = nullptr;
  std::uint64_t sent = 0;

  Error fail(NetErrorKind kind, std::string_view what) const {
    return net_error(kind, label + ": " + std::string(what));
  }
};

bool is_followed_redirect(const Transfer& t) {
  if (t.options.max_redirects <= 0) return false;
  const bool redirect_status =
      t.status == 301 || t.status == 302 || t.status == 303 || t.status == 307 || t.status == 308;
  return redirect_status && t.headers.contains("location");
}

Status deliver_headers(Transfer& t) {
  if (t.headers_delivered || t.sink == nullptr || !t.sink->on_headers) {
    t.headers_delivered = true;
    return {};
  }
  t.headers_delivered = true;
  return t.sink->on_headers(t.status, t.headers);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (after 100 Continue or a followed redirect): forget the previous one.
    t.headers.clear();
    t.final_headers = false;
    const auto sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
    }
    t.status = status;
    return n;
  }
  const std::string_view content = trim(line);
  if (content.empty()) {
    if (t.status >= 200 && !is_followed_redirect(t)) {
      t.final_headers = true;
      t.headers_at = Clock::now();
      if (t.sink == nullptr) {
        if (auto length = t.headers.get("content-length")) {
          std::uint64_t value = 0;
          bool digits = !length->empty();
          for (char c : *length) {
            if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
              digits = false;
              break;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
          }
          if (digits && value > t.options.max_response_bytes && t.request.method != "HEAD") {
            t.failure = t.fail(NetErrorKind::too_large,
                               "reply body of " + std::to_string(value) + " bytes exceeds the limit of " +
                                   std::to_string(t.options.max_response_bytes) + " bytes");
            return 0;
          }
        }
      }
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
    // Obsolete line folding: continues the previous field's value.
    std::vector<Headers::Field> fields = t.headers.fields();
    fields.back().second += " " + std::string(content);
    t.headers.clear();
    for (auto& [name, value] : fields) t.headers.add(std::move(name), std::move(value));
    return n;
  }
  const auto colon = content.find(':');
  if (colon == std::string_view::npos) return n;
  t.headers.add(std::string(content.substr(0, colon)), std::string(trim(content.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.final_headers) {
    t.final_headers = true;
    t.headers_at = Clock::now();
  }
  if (t.sink != nullptr) {
    if (auto s = deliver_headers(t); !s) {
      t.failure = std::move(s).error();
      return 0;
    }
    if (t.sink->on_data) {
      if (auto s = t.sink->on_data(std::string_view(data, n)); !s) {
        t.failure = std::move(s).error();
        return 0;
      }
    }
    return n;
  }
  if (t.body.size() + n > t.options.max_response_bytes) {
    t.failure = t.fail(NetErrorKind::too_large, "reply body exceeds the limit of " +
                                                    std::to_string(t.options.max_response_bytes) + " bytes");
    return 0;
  }
  t.body.append(data, n);
  return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::uint64_t remaining = t.streamed->size - t.sent;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, remaining));
  if (want == 0) return 0;
  auto got = t.streamed->reader(std::span<char>(buffer, want));
  if (!got) {
    t.failure = std::move(got).error().context(t.label + ": reading the request body");
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 || *got > want) {
    t.failure = Error(t.label + ": the request body reader supplied " + std::to_string(t.sent + *got) +
                      " bytes instead of the announced " + std::to_string(t.streamed->size));
    return CURL_READFUNC_ABORT;
  }
  t.sent += *got;
  return *got;
}

// Checks the caller's cancel flag and the phase bounds; false (with t.failure set) ends the transfer.
bool within_bounds(Transfer& t) {
  if (t.request.cancel != nullptr && t.request.cancel->load()) {
    t.failure = t.fail(NetErrorKind::cancelled, "cancelled");
    return false;
  }
  const auto now = Clock::now();
  if (!t.final_headers && t.options.response_timeout && now - t.started > *t.options.response_timeout) {
    t.failure =
        t.fail(NetErrorKind::timeout,
               "no reply within " + duration_text(*t.options.response_timeout) + " (operation timed out)");
    return false;
  }
  if (t.final_headers && t.options.body_timeout && t.headers_at &&
      now - *t.headers_at > *t.options.body_timeout) {
    t.failure = t.fail(NetErrorKind::timeout,
                       "reading the reply body timed out after " + duration_text(*t.options.body_timeout));
    return false;
  }
  return true;
}

struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Runs the transfer on `multi`, waking at least every kBoundsCheckInterval to apply the caller's
// cancel flag and the phase bounds. Returns the transfer's result; CURLE_ABORTED_BY_CALLBACK when
// a bound or the flag ended it (t.failure says which). The connection stays in the multi handle's
// cache when libcurl could keep it open.
CURLcode perform(CURLM* multi, CURL* easy, Transfer& t) {
  if (multi == nullptr || curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) break;
    if (!within_bounds(t)) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(kBoundsCheckInterval.count()), nullptr);
  }
  if (running == 0) {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

Error classify(const Transfer& t, CURL* easy, CURLcode code, const char* detail_buffer, const Url& url) {
  const std::string detail = detail_buffer[0] != '\0' ? detail_buffer : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connect_time = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
      if (connect_time == 0) {
        return t.fail(
            NetErrorKind::timeout,
            "connection timed out after " + duration_text(t.options.connect_timeout) + " (" + detail + ")");
      }
      return t.fail(NetErrorKind::timeout,
                    "operation timed out after " + duration_text(t.options.timeout) + " (" + detail + ")");
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return t.fail(NetErrorKind::dns, "could not resolve host \"" + url.host + "\"");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return t.fail(NetErrorKind::dns, "could not resolve the proxy (" + detail + ")");
    case CURLE_COULDNT_CONNECT: {
      long os_error = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
      if (os_error == static_cast<long>(std::errc::connection_refused) || os_error == kWsaConnectionRefused) {
        return t.fail(NetErrorKind::connect, "connection refused");
      }
      return t.fail(NetErrorKind::connect, "could not connect (" + detail + ")");
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return t.fail(NetErrorKind::tls, "TLS certificate verification failed (" + detail + ")");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return t.fail(NetErrorKind::tls, "TLS handshake failed (" + detail + ")");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return t.fail(NetErrorKind::connection,
                    "connection closed before the exchange was complete (" + detail + ")");
    case CURLE_TOO_MANY_REDIRECTS:
      return t.fail(NetErrorKind::protocol, "too many redirects (" + detail + ")");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
      return t.fail(NetErrorKind::protocol, "invalid reply (" + detail + ")");
    case CURLE_FILESIZE_EXCEEDED:
      return t.fail(NetErrorKind::too_large, "reply too large (" + detail + ")");
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return t.fail(NetErrorKind::invalid_url, "invalid URL (" + detail + ")");
    default:
      return t.fail(NetErrorKind::other, detail);
  }
}

// "scheme://host:port": connections are kept and reused per origin.
std::string origin_of(const Url& url) {
  return url.scheme + "://" + (url.host_is_ipv6() ? "[" + url.host + "]" : url.host) + ":" +
         std::to_string(url.port_or_default());
}

}  // namespace

// Each idle connection waits in the cache of its own multi handle, which serves one exchange at a
// time; a lease takes the most recently used one of its origin.
struct ConnectionPool::State {
  struct Idle {
    MultiHandle multi;
    Clock::time_point since;
  };
  std::mutex mutex;
  std::map<std::string, std::vector<Idle>, std::less<>> idle;

  // Moves the entries idle for longer than `lifetime` into `expired` (closed by the caller,
  // outside the lock).
  void drop_expired(Milliseconds lifetime, std::vector<MultiHandle>& expired) {
    const auto now = Clock::now();
    for (auto it = idle.begin(); it != idle.end();) {
      auto& entries = it->second;
      const auto stale = std::partition(entries.begin(), entries.end(),
                                        [&](const Idle& e) { return now - e.since <= lifetime; });
      for (auto e = stale; e != entries.end(); ++e) expired.push_back(std::move(e->multi));
      entries.erase(stale, entries.end());
      it = entries.empty() ? idle.erase(it) : std::next(it);
    }
  }
};

ConnectionPool::ConnectionPool(ConnectionPoolOptions options)
    : options_(options), state_(std::make_unique<State>()) {}

ConnectionPool::~ConnectionPool() = default;

namespace {

// A multi handle for one exchange: a pooled one of the origin when there is one, else a new one.
MultiHandle lease_multi(ConnectionPool::State* pool, Milliseconds lifetime, std::string_view origin) {
  if (pool != nullptr) {
    std::vector<MultiHandle> expired;
    std::lock_guard lock(pool->mutex);
    pool->drop_expired(lifetime, expired);
    if (auto it = pool->idle.find(origin); it != pool->idle.end()) {
      MultiHandle multi = std::move(it->second.back().multi);
      it->second.pop_back();
      if (it->second.empty()) pool->idle.erase(it);
      return multi;
    }
  }
  return MultiHandle(curl_multi_init());
}

// Keeps the multi handle (and the connection in its cache) for the next exchange of the origin,
// closing the oldest of the origin beyond the limit.
void give_back(ConnectionPool::State& pool, const ConnectionPoolOptions& options, std::string origin,
               MultiHandle multi) {
  std::vector<MultiHandle> closed;
  std::lock_guard lock(pool.mutex);
  pool.drop_expired(options.idle_lifetime, closed);
  const auto slot = pool.idle.try_emplace(std::move(origin)).first;
  auto& entries = slot->second;
  entries.push_back({std::move(multi), Clock::now()});
  while (entries.size() > options.max_idle_per_host) {
    closed.push_back(std::move(entries.front().multi));
    entries.erase(entries.begin());
  }
  if (entries.empty()) pool.idle.erase(slot);
}

}  // namespace

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  return send_impl(request, nullptr);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const ResponseSink& sink) const {
  return send_impl(request, &sink);
}

Result<HttpResponse> HttpClient::send_impl(const HttpRequest& request, const ResponseSink* sink) const {
  CORVANE_TRY_STATUS(global_init());
  auto parsed = parse_http_url(request.url);
  if (!parsed)
    return net_error(NetErrorKind::invalid_url, request.method + " request: " + parsed.error().message());
  const Url& url = *parsed;

  Transfer t(options_, request, sink, request.method + " " + url.redacted());
  if (!is_token(request.method)) return t.fail(NetErrorKind::invalid_request, "invalid method name");
  // A time-out of zero leaves no time at all: it has expired before anything is sent.
  if (options_.timeout <= Milliseconds::zero()) {
    return t.fail(NetErrorKind::timeout, "operation timed out after " + duration_text(Milliseconds::zero()));
  }
  if (options_.connect_timeout <= Milliseconds::zero()) {
    return t.fail(NetErrorKind::timeout, "connection timed out after " + duration_text(Milliseconds::zero()));
  }

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto append_header = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return false;
    header_list.release();
    header_list.reset(next);
    return true;
  };
  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name))
      return t.fail(NetErrorKind::invalid_request, "invalid header name \"" + name + "\"");
    if (!is_valid_header_value(value)) {
      return t.fail(NetErrorKind::invalid_request, "invalid value for header \"" + name + "\"");
    }
    // "Name;" is libcurl's spelling of a header with an empty value.
    if (!append_header(value.empty() ? name + ";" : name + ": " + value)) return Error("out of memory");
  }
  // libcurl would otherwise add headers the caller did not ask for.
  if (!request.headers.contains("expect") && !append_header("Expect:")) return Error("out of memory");
  if (has_body && !request.headers.contains("content-type") && !append_header("Content-Type:")) {
    return Error("out of memory");
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error(t.label + ": could not create a libcurl transfer");
  CURL* h = easy.get();
  char detail[CURL_ERROR_SIZE] = {0};
  const std::string url_text = url.to_string();

  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (options_.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  }
  switch (options_.proxy) {
    case ProxyMode::none:
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      break;
    case ProxyMode::environment:
      break;
    case ProxyMode::explicit_url:
      curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy_url.c_str());
      break;
  }
  if (!options_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (options_.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (const auto* text = std::get_if<std::string>(&request.body)) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, text->data());
    } else if (const auto* bytes = std::get_if<std::span<const char>>(&request.body)) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes->empty() ? "" : bytes->data());
    } else {
      t.streamed = &std::get<StreamedBody>(request.body);
      if (!t.streamed->reader && t.streamed->size > 0) {
        return t.fail(NetErrorKind::invalid_request, "streamed body without a reader");
      }
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.streamed->size));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    }
  }

  ConnectionPool* pool = options_.pool.get();
  if (pool != nullptr) {
    const auto lifetime = std::chrono::ceil<std::chrono::seconds>(pool->options().idle_lifetime);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<std::int64_t>(lifetime.count(), 1)));
  }
  if (options_.tcp_keepalive_idle) {
    const auto idle = std::chrono::ceil<std::chrono::seconds>(*options_.tcp_keepalive_idle);
    const long seconds = static_cast<long>(std::max<std::int64_t>(idle.count(), 1));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, seconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, seconds);
  }
  const std::string origin = origin_of(url);
  MultiHandle multi =
      lease_multi(pool != nullptr ? pool->state_.get() : nullptr,
                  pool != nullptr ? pool->options().idle_lifetime : Milliseconds::zero(), origin);
  const CURLcode code = perform(multi.get(), h, t);
  if (code == CURLE_OK && pool != nullptr && multi) {
    give_back(*pool->state_, pool->options(), origin, std::move(multi));
  }
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.status = static_cast<int>(status);
    if (sink != nullptr) {
      if (auto s = deliver_headers(t); !s) return std::move(s).error();
    }
    HttpResponse response{t.status, std::move(t.headers), std::move(t.body), std::nullopt};
    return response;
  }

  Error error = t.failure ? *t.failure : classify(t, h, code, detail, url);
  const bool body_failure = t.final_headers && t.status >= 200 && sink == nullptr &&
                            net_error_kind(error) != NetErrorKind::cancelled;
  if (request.keep_reply_on_body_failure && body_failure) {
    return HttpResponse{t.status, std::move(t.headers), std::string(), std::move(error)};
  }
  return error;
}

}  // namespace corvane::net
