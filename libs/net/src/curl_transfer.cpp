/*
 * Runs one HTTP exchange over a libcurl easy handle and keeps idle handles for reuse by origin. A
 * request passes through prepare_transfer, which checks it and builds the header list, then
 * configure_easy, which sets the options, and, once libcurl is done, finish_transfer, which makes
 * a response or an error. In between, libcurl calls on_header, on_body and on_read, which share
 * one Transfer: a callback that refuses stores its reason in the failure field and returns a value
 * that makes libcurl stop, and finish_transfer prefers that reason to libcurl's own code.
 * lease_handles takes handles out of the pool and give_back puts them in, both under the pool's
 * mutex.
 */
#include "curl_transfer.h"

#include <algorithm>
#include <system_error>

#include "base/duration_text.h"
#include "platform/idle_socket.h"
#include "reply_limits.h"

namespace corvane::net::detail {

namespace {

// A long because curl_easy_setopt is variadic: the argument must already have the type that the
// option reads.
constexpr long kUploadBufferBytes = 512 * 1024;
// On Windows libcurl reports the raw Winsock error, which differs from the errno value behind
// std::errc, so classify compares with both.
constexpr int kWsaConnectionRefused = 10061;

// Strips CR and LF from the end only, which is enough to turn a bare "\r\n" into an empty view.
// The result points into the caller's buffer.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The header name check serves for methods too, since HTTP defines both as a token.
bool is_token(std::string_view method) {
  return is_valid_header_name(method);
}

}  // namespace

// The static local runs curl_global_init once, even with several threads arriving together. Its
// code is kept, so after a failure later calls report the same error and do not try again.
Status global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK)
    return Error(std::string("libcurl initialisation failed: ") + curl_easy_strerror(code));
  return {};
}

namespace {

// Foretells whether libcurl will go on to another request, so that this head is not taken for the
// final one. With max_redirects at 5, a 302 with a Location is passed over; without a Location, or
// with max_redirects at 0, the same 302 is the reply itself.
bool is_followed_redirect(const Transfer& t) {
  if (t.options.max_redirects <= 0) return false;
  const bool redirect_status =
      t.status == 301 || t.status == 302 || t.status == 303 || t.status == 307 || t.status == 308;
  return redirect_status && t.headers.contains("location");
}

}  // namespace

// Calls on_headers at most once per transfer. The flag is set before the call, so a sink that
// fails there is not asked again. take_body calls this ahead of the first data, and
// finish_transfer calls it for replies that had no body.
Status deliver_headers(Transfer& t) {
  if (t.headers_delivered || t.sink == nullptr || !t.sink->on_headers) {
    t.headers_delivered = true;
    return {};
  }
  t.headers_delivered = true;
  return t.sink->on_headers(t.status, t.headers);
}

namespace {

// Takes one line of a head or of trailers: a status line, a blank line, a folded continuation or a
// field. Returning n accepts the line; returning 0 makes libcurl abort, with the reason left in
// t.failure.
std::size_t take_header_line(Transfer& t, const char* data, std::size_t n) {
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (after 100 Continue or a followed redirect): forget the previous one.
    t.headers.clear();
    t.final_headers = false;
    // Reads the digits after the first space: "HTTP/1.1 404 Not Found" goes through 4 and 40 to
    // 404. With no digits there the status is 0, which the blank line below does not count as
    // final.
    const auto sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
    }
    t.status = status;
    t.head_bytes = n;
    return n;
  }
  // libcurl bounds each line, not how many there are: a head, or trailers, that never end would
  // fill the fields. One field is bounded as a reader on the loop's own socket bounds it, and the
  // bound that a reader of the bytes one by one would meet first is the one named.
  const std::size_t before = t.head_bytes;
  t.head_bytes += n;
  std::string_view field = line;
  while (!field.empty() && (field.back() == '\n' || field.back() == '\r')) field.remove_suffix(1);
  const bool head_over = t.head_bytes > kMaxReplyHeadBytes;
  const bool field_over = field.size() > kMaxReplyFieldBytes;
  if (head_over || field_over) {
    // Suppose the bounds were 100 for a field and 1000 for a head, and a line breaks both. With
    // 500 bytes before it, 500 + 100 + 2 is below 1000, so the field bound is met first and named;
    // with 950 before it the sum is 1052, and the head bound is named.
    const bool field_first =
        field_over && (!head_over || before + kMaxReplyFieldBytes + 2 < kMaxReplyHeadBytes);
    const std::string what =
        field_first
            ? (t.final_headers ? "trailer field over " : "field over ") + std::to_string(kMaxReplyFieldBytes)
            : (t.final_headers ? "trailers over " : "head over ") + std::to_string(kMaxReplyHeadBytes);
    t.failure = t.fail(NetErrorKind::protocol, "invalid reply (" + what + " bytes)");
    return 0;
  }
  const std::string_view content = trim(line);
  // A blank line ends the head or the trailers. This test comes before the folding test, so a
  // continuation always has content.
  if (content.empty()) {
    t.head_bytes = 0;  // the trailers are counted apart
    // Interim replies (1xx) and redirects that libcurl will follow leave final_headers false,
    // because another status line is due.
    if (t.status >= 200 && !is_followed_redirect(t)) {
      // Set before the length check below, so that a refusal there counts as a failure of the body
      // in finish_transfer, which may then still hand over the status and headers.
      t.final_headers = true;
      t.headers_at = Clock::now();
      // Without a sink the body is collected in memory, so one announced as too long is refused
      // before any of it is read. A sink gets its data piece by piece and has no such limit.
      if (t.sink == nullptr) {
        if (auto length = t.headers.get("content-length")) {
          std::uint64_t value = 0;
          bool digits = !length->empty();
          for (char c : *length) {
            // The bound keeps value * 10 + 9 within 64 bits. A length that is not a plain number,
            // or is too large to hold, is not refused here; the limit in take_body still applies.
            if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
              digits = false;
              break;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
          }
          // A reply to HEAD may announce the length of a body that it does not carry, so it is
          // exempt. A length equal to the limit passes.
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
    // Obsolete line folding: continues the previous field's value, as far as a reader on the
    // loop's own socket lets it.
    if (t.headers.fields().back().second.size() + 1 + content.size() > kMaxReplyFoldedFieldBytes) {
      t.failure = t.fail(NetErrorKind::protocol, "invalid reply (folded field over " +
                                                     std::to_string(kMaxReplyFoldedFieldBytes) + " bytes)");
      return 0;
    }
    t.headers.extend_last(" ");
    t.headers.extend_last(content);
    return n;
  }
  const auto colon = content.find(':');
  if (colon == std::string_view::npos) return n;
  t.headers.add(std::string(content.substr(0, colon)), std::string(trim(content.substr(colon + 1))));
  return n;
}

}  // namespace

// The buffer is not null-terminated, so its length, size * count, goes along. The 0 given to
// guarded_callback is the result that libcurl takes as a refusal.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded_callback(t, std::size_t{0}, [&] { return take_header_line(t, data, size * count); });
}

namespace {

// Each socket libcurl makes for a connection (after the open callback, if there is one).
int on_socket_made(void* user, curl_socket_t socket, curlsocktype purpose) {
  // Records sockets made for outgoing connections only. A later one replaces the earlier, so after
  // a second connection attempt the field holds the newest socket.
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(user)->opened_socket = socket;
  return CURL_SOCKOPT_OK;
}

}  // namespace

namespace {

// Passes a piece of the body to the sink or, without one, appends it to t.body. As with header
// lines, returning less than n aborts the transfer.
std::size_t take_body(Transfer& t, const char* data, std::size_t n) {
  // Body bytes prove that the head is over even if take_header_line did not mark it so. headers_at
  // is then set here, and later pieces leave it alone.
  if (!t.final_headers) {
    t.final_headers = true;
    t.headers_at = Clock::now();
  }
  if (t.sink != nullptr) {
    // The sink must see the status and headers before any data; on later pieces this call returns
    // at once.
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
  // Checked before appending, so t.body never exceeds the limit. With a limit of 100 and 60 bytes
  // held, a piece of 40 fits and one of 41 is refused. This also covers replies that announce no
  // length.
  if (t.body.size() + n > t.options.max_response_bytes) {
    t.failure = t.fail(NetErrorKind::too_large, "reply body exceeds the limit of " +
                                                    std::to_string(t.options.max_response_bytes) + " bytes");
    return 0;
  }
  t.body.append(data, n);
  return n;
}

// Fills libcurl's buffer from the caller's reader, never asking for more than the announced size
// still lacks. Once all is sent it returns 0, which libcurl takes as the end of the body, without
// calling the reader.
std::size_t read_request_body(Transfer& t, char* buffer, std::size_t size, std::size_t count) {
  const std::uint64_t remaining = t.streamed->size - t.sent;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, remaining));
  if (want == 0) return 0;
  auto got = t.streamed->reader(std::span<char>(buffer, want));
  if (!got) {
    t.failure = std::move(got).error().context(t.label() + ": reading the request body");
    return CURL_READFUNC_ABORT;
  }
  // The announced size has been promised to the server, so an early end is an error, as is a count
  // larger than the space offered. With size 10, 4 bytes sent and a reader that returns 0, the
  // message says 4 bytes instead of 10.
  if (*got == 0 || *got > want) {
    t.failure = Error(t.label() + ": the request body reader supplied " + std::to_string(t.sent + *got) +
                      " bytes instead of the announced " + std::to_string(t.streamed->size));
    return CURL_READFUNC_ABORT;
  }
  t.sent += *got;
  return *got;
}

}  // namespace

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded_callback(t, std::size_t{0}, [&] { return take_body(t, data, size * count); });
}

// The fallback is CURL_READFUNC_ABORT and not 0, since 0 here would mean a normal end of the body.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded_callback(t, std::size_t{CURL_READFUNC_ABORT},
                          [&] { return read_request_body(t, buffer, size, count); });
}

// Turns a libcurl code into an error of a NetErrorKind. The detail comes from the transfer's error
// buffer, or from libcurl's general text for the code if nothing was written there. detail_buffer
// must not be null.
Error classify(const Transfer& t, CURL* easy, CURLcode code, const char* detail_buffer, const Url& url) {
  const std::string detail = detail_buffer[0] != '\0' ? detail_buffer : curl_easy_strerror(code);
  // A chunked body that libcurl cannot decode is a receive error to it, though the peer's framing
  // is at fault, not the connection. (It names a trailer line longer than its buffer of 4096
  // bytes "Out of memory".)
  if (code == CURLE_RECV_ERROR && detail.ends_with(" in chunked-encoding")) {
    return t.fail(NetErrorKind::protocol,
                  "invalid reply (" +
                      (detail.starts_with("Out of memory ") ? "trailer line over 4096 bytes" : detail) + ")");
  }
  // Undecodable chunks have already returned above, so a CURLE_RECV_ERROR that gets here is
  // treated as a lost connection.
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
      // libcurl has one code for both time limits. A connect time of 0 is taken to mean that no
      // connection was established, so connect_timeout is named; otherwise the limit on the whole
      // operation is.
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
    // These codes concern the certificate and the next group the rest of the TLS setup. Both have
    // the kind tls and differ only in the message.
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
    // Codes without a kind of their own, such as CURLE_OUT_OF_MEMORY, keep libcurl's text.
    default:
      return t.fail(NetErrorKind::other, detail);
  }
}

// Dereferences response_timeout, so it may only be called when that option is set.
Error reply_timed_out(const Transfer& t) {
  return t.fail(NetErrorKind::timeout,
                "no reply within " + duration_text(*t.options.response_timeout) + " (operation timed out)");
}

// Likewise requires body_timeout to be set.
Error body_timed_out(const Transfer& t) {
  return t.fail(NetErrorKind::timeout,
                "reading the reply body timed out after " + duration_text(*t.options.body_timeout));
}

// "scheme://host:port": connections are kept and reused per origin.
std::string origin_of(const Url& url) {
  return url.scheme + "://" + (url.host_is_ipv6() ? "[" + url.host + "]" : url.host) + ":" +
         std::to_string(url.port_or_default());
}

// Makes the checks that need no libcurl handle and returns a setup with its Transfer and origin
// filled in. A URL that does not parse is reported through net_error, as there is no Transfer yet
// to call fail on.
Result<EasySetup> check_transfer(const ClientOptions& options, const HttpRequest& request,
                                 const ResponseSink* sink) {
  auto parsed = parse_http_url(request.url);
  if (!parsed)
    return net_error(NetErrorKind::invalid_url, request.method + " request: " + parsed.error().message());
  EasySetup setup;
  // Held by pointer so that its address stays the same when the EasySetup is moved: configure_easy
  // gives that address to libcurl for the callbacks.
  setup.transfer = std::make_unique<Transfer>(options, request, sink, std::move(*parsed));
  const Url& url = setup.url();
  Transfer& t = *setup.transfer;
  if (!is_token(request.method)) return t.fail(NetErrorKind::invalid_request, "invalid method name");
  // A time-out of zero leaves no time at all: it has expired before anything is sent.
  if (options.timeout <= Milliseconds::zero()) {
    return t.fail(NetErrorKind::timeout, "operation timed out after " + duration_text(Milliseconds::zero()));
  }
  // libcurl reads 0 as no limit for the whole operation and as its own default for connecting, the
  // opposite of what is meant here, so neither zero may reach configure_easy.
  if (options.connect_timeout <= Milliseconds::zero()) {
    return t.fail(NetErrorKind::timeout, "connection timed out after " + duration_text(Milliseconds::zero()));
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name))
      return t.fail(NetErrorKind::invalid_request, "invalid header name \"" + name + "\"");
    if (!is_valid_header_value(value)) {
      return t.fail(NetErrorKind::invalid_request, "invalid value for header \"" + name + "\"");
    }
  }
  // An empty streamed body may lack a reader, because read_request_body returns before calling it
  // when nothing remains.
  if (const auto* streamed = std::get_if<StreamedBody>(&request.body);
      streamed && !streamed->reader && streamed->size > 0) {
    return t.fail(NetErrorKind::invalid_request, "streamed body without a reader");
  }
  setup.origin = origin_of(url);
  return setup;
}

// Initialises libcurl, checks the request and builds the header list. The easy handle is left to
// configure_easy, so a request that fails here has not used one.
Result<EasySetup> prepare_transfer(const ClientOptions& options, const HttpRequest& request,
                                   const ResponseSink* sink) {
  CORVANE_TRY_STATUS(global_init());
  CORVANE_TRY(EasySetup setup, check_transfer(options, request, sink));
  SlistHandle& header_list = setup.header_list;
  auto append_header = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return false;
    // curl_slist_append returns the head of the extended list, usually the pointer already held.
    // It must be released first, or reset would free the list that next points to. On failure the
    // old list is untouched and still owned.
    header_list.release();
    header_list.reset(next);
    return true;
  };
  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's spelling of a header with an empty value.
    if (!append_header(value.empty() ? name + ";" : name + ": " + value)) return Error("out of memory");
  }
  // libcurl would otherwise add headers the caller did not ask for.
  if (!request.headers.contains("expect") && !append_header("Expect:")) return Error("out of memory");
  // For a POST libcurl adds a form content type by itself. A name with a bare colon tells it to
  // leave that header out.
  if (has_body && !request.headers.contains("content-type") && !append_header("Content-Type:")) {
    return Error("out of memory");
  }
  return setup;
}

// Sets up the given handle, or a new one if easy is null. libcurl keeps bare pointers to the error
// buffer, the header list, the request body and the Transfer, so the setup and the request's data
// must outlive the transfer.
Status configure_easy(EasySetup& setup, EasyHandle easy) {
  const ClientOptions& options = setup.transfer->options;
  const HttpRequest& request = setup.transfer->request;
  const Url& url = setup.url();
  Transfer& t = *setup.transfer;
  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  if (easy) {
    // Clears the previous transfer's options, including its callback pointers, but keeps live
    // connections. Whatever this transfer needs must therefore be set again below.
    curl_easy_reset(easy.get());
    setup.easy = std::move(easy);
  } else {
    setup.easy.reset(curl_easy_init());
  }
  if (!setup.easy) return Error(t.label() + ": could not create a libcurl transfer");
  CURL* h = setup.easy.get();
  setup.detail = std::make_unique<char[]>(CURL_ERROR_SIZE);
  setup.detail[0] = '\0';
  // libcurl keeps its own copy of the URL.
  const std::string url_text = url.to_string();

  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, setup.detail.get());
  // Keeps libcurl from using signals for time-outs, which does not work well with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this limit of its own, a redirect could lead to some other protocol that libcurl
  // allows.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name; VERIFYPEER alone checks only the
  // chain.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  // The same condition as in is_followed_redirect; the two must agree, or a redirect would be
  // mistaken for the final reply or the reverse.
  if (options.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  }
  switch (options.proxy) {
    case ProxyMode::none:
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      break;
    case ProxyMode::environment:
      // With CURLOPT_PROXY unset, libcurl looks at the proxy environment variables itself.
      break;
    case ProxyMode::explicit_url:
      curl_easy_setopt(h, CURLOPT_PROXY, options.proxy_url.c_str());
      break;
  }
  if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, setup.header_list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_socket_made);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  // Comes first, so a HEAD request is sent without a body even if the request holds one.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // CUSTOMREQUEST changes only the method word. A DELETE without a body thus travels like a GET,
    // and a PUT with one, below, like a POST.
    if (request.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (const auto* text = std::get_if<std::string>(&request.body)) {
      // The explicit size lets the body contain null bytes; libcurl would otherwise measure it
      // with strlen. POSTFIELDS does not copy the data.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, text->data());
    } else if (const auto* bytes = std::get_if<std::span<const char>>(&request.body)) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
      // An empty span may have a null data(), which libcurl would take as no POSTFIELDS at all and
      // turn to the read callback.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes->empty() ? "" : bytes->data());
    } else {
      // read_request_body works from this pointer, so it must be set before the transfer starts.
      // As POSTFIELDS stays unset, libcurl fetches the body through on_read.
      t.streamed = &std::get<StreamedBody>(request.body);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.streamed->size));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    }
  }

  if (const ConnectionPool* pool = options.pool.get(); pool != nullptr) {
    // The option takes whole seconds. Rounding up turns 1500 ms into 2 s; rounding down would have
    // libcurl give up a connection that the pool still counts as fresh.
    const auto lifetime = std::chrono::ceil<std::chrono::seconds>(pool->options().idle_lifetime);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<std::int64_t>(lifetime.count(), 1)));
  }
  if (options.tcp_keepalive_idle) {
    const auto idle = std::chrono::ceil<std::chrono::seconds>(*options.tcp_keepalive_idle);
    // Rounded up likewise, and at least 1: 200 ms gives 1 s and 2500 ms gives 3 s. The same figure
    // serves as the idle time and as the interval between probes.
    const long seconds = static_cast<long>(std::max<std::int64_t>(idle.count(), 1));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, seconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, seconds);
  }
  return {};
}

// Call it once, after libcurl has finished: it moves the headers and body out of the Transfer.
Result<HttpResponse> finish_transfer(EasySetup& setup, CURLcode code) {
  Transfer& t = *setup.transfer;
  CURL* h = setup.easy.get();
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.status = static_cast<int>(status);
    if (t.sink != nullptr) {
      // A reply without a body never reached take_body, so the sink gets its headers here. This
      // has to precede the move of t.headers below.
      if (auto s = deliver_headers(t); !s) return std::move(s).error();
    }
    HttpResponse response{t.status, std::move(t.headers), std::move(t.body), std::nullopt};
    return response;
  }

  // When a callback refused, libcurl reports only a general write or abort error, so the stored
  // reason goes first.
  Error error = t.failure ? *t.failure : classify(t, h, code, setup.detail.get(), setup.url());
  // True if the final head had arrived in full, no sink was in use and the caller did not cancel.
  // If the request asks for it, the reply is then returned with its status and headers, an empty
  // body in place of the partial one, and the error beside them.
  const bool body_failure = t.final_headers && t.status >= 200 && t.sink == nullptr &&
                            net_error_kind(error) != NetErrorKind::cancelled;
  if (t.request.keep_reply_on_body_failure && body_failure) {
    return HttpResponse{t.status, std::move(t.headers), std::string(), std::move(error)};
  }
  return error;
}

// Takes the idle handles last given back for this origin, or makes a new multi handle if there are
// none or pool is null. map selects which of the pool's idle maps to search. Each pass removes an
// entry or leaves the loop, so it ends.
PooledHandles lease_handles(ConnectionPool::State* pool,
                            ConnectionPool::State::IdleMap ConnectionPool::State::*map, Milliseconds lifetime,
                            std::string_view origin) {
  while (pool != nullptr) {
    std::vector<PooledHandles> expired;  // closed after the lock is released
    PooledHandles handles;
    {
      std::lock_guard lock(pool->mutex);
      auto& idle = pool->*map;
      ConnectionPool::State::drop_expired(idle, lifetime, expired);
      auto it = idle.find(origin);
      if (it == idle.end()) break;
      // The newest entry is at the back and has had the least time to be closed by the server.
      // back() is valid because an origin with no entries is not kept in the map.
      handles = std::move(it->second.back().handles);
      it->second.pop_back();
      if (it->second.empty()) idle.erase(it);
    }
    // Handles with no recorded socket are returned unprobed. The probe runs after the lock is
    // released, so other threads need not wait for it.
    if (handles.connection == CURL_SOCKET_BAD ||
        platform::idle_socket_is_quiet(static_cast<std::uintptr_t>(handles.connection)))
      return handles;
    // Dropped here: cleaning up the multi handle closes its connection.
  }
  return PooledHandles{MultiHandle(curl_multi_init()), nullptr, nullptr};
}

// Stores handles under their origin with the current time, then drops the oldest beyond
// max_idle_per_host.
void give_back(ConnectionPool::State& pool, ConnectionPool::State::IdleMap ConnectionPool::State::*map,
               const ConnectionPoolOptions& options, std::string origin, PooledHandles handles) {
  // Declared before the lock and so destroyed after it: the connections are closed once the mutex
  // is free again.
  std::vector<PooledHandles> closed;
  std::lock_guard lock(pool.mutex);
  auto& idle = pool.*map;
  // Must run before try_emplace, since it erases origins without entries and would remove a newly
  // made slot.
  ConnectionPool::State::drop_expired(idle, options.idle_lifetime, closed);
  const auto slot = idle.try_emplace(std::move(origin)).first;
  auto& entries = slot->second;
  entries.push_back({std::move(handles), Clock::now()});
  // With a maximum of 2 and two entries held, a third pushes out the front one, the oldest. With a
  // maximum of 0 the handles just stored go too, and the slot is erased below.
  while (entries.size() > options.max_idle_per_host) {
    closed.push_back(std::move(entries.front().handles));
    entries.erase(entries.begin());
  }
  if (entries.empty()) idle.erase(slot);
}

}  // namespace corvane::net::detail

namespace corvane::net {

// Moves handles idle for longer than lifetime into expired instead of destroying them, so that the
// caller can close them after unlocking. The caller must hold the pool's mutex.
void ConnectionPool::State::drop_expired(IdleMap& map, Milliseconds lifetime,
                                         std::vector<detail::PooledHandles>& expired) {
  const auto now = detail::Clock::now();
  for (auto it = map.begin(); it != map.end();) {
    // An origin's entries were given back in time order (give_back appends them): the expired
    // ones lead.
    auto& entries = it->second;
    // An entry whose age equals the lifetime still counts as fresh. If none is fresh, the result
    // is end() and the whole list goes.
    const auto fresh = std::find_if(entries.begin(), entries.end(),
                                    [&](const Idle& e) { return now - e.since <= lifetime; });
    for (auto e = entries.begin(); e != fresh; ++e) expired.push_back(std::move(e->handles));
    entries.erase(entries.begin(), fresh);
    // Erasing an emptied origin keeps the rule that lease_handles relies on; erase returns the
    // next position, so the loop goes on from a valid iterator.
    it = entries.empty() ? map.erase(it) : std::next(it);
  }
}

}  // namespace corvane::net
