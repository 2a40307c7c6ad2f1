/*
 * Sends one model request to the gateway and streams the reply back to the local tool. The sending
 * half returns an outcome before anything is written to the tool: a reply whose head has arrived,
 * a time-out, or an error, with one retry on a new client after a connection-type failure. The
 * relaying half then takes over the reply, filters its header fields and passes body pieces on as
 * they come. Once the head is written no error answer is possible, so a later failure is shown by
 * closing the connection.
 */
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "files/logging.h"
#include "llm_proxy/llm_proxy_service.h"
#include "net/net_error.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Besides connection-level fields, this drops the ones the proxy sets itself: the tool's
// authorization, request id and device assertion must not travel next to the proxy's own. Keep the
// array size equal to the number of names; a larger size would leave empty entries that match an
// empty name.
constexpr std::array<std::string_view, 13> kForwardExcluded = {"te",
                                                               "host",
                                                               "trailer",
                                                               "upgrade",
                                                               "connection",
                                                               "keep-alive",
                                                               "x-request-id",
                                                               "authorization",
                                                               "content-length",
                                                               "transfer-encoding",
                                                               "proxy-authenticate",
                                                               "proxy-authorization",
                                                               "x-corvane-device-assertion"};
// Body bytes the relay gathers from pieces that have already arrived before it writes them.
constexpr std::size_t kRelayBatchBytes = 64 * 1024;

// Content-length goes because the body is sent to the tool in chunks again. Set-cookie is listed
// too, so gateway cookies do not reach the tool.
constexpr std::array<std::string_view, 10> kHopByHop = {
    "te",         "trailer",        "upgrade",           "connection",         "keep-alive",
    "set-cookie", "content-length", "transfer-encoding", "proxy-authenticate", "proxy-authorization"};

// Tab (0x09) is allowed, and bytes from 0x80 up pass, so UTF-8 text is not refused. The cast
// matters where char is signed: 0xE4 would otherwise be negative and count as below 0x08.
bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b <= 0x08) || (b >= 0x0A && b <= 0x1F) || b == 0x7F;
  });
}

// Changes A to Z only, independent of locale, and leaves the bytes of UTF-8 characters as they
// are.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The fields the gateway's Connection header names: options of that one connection, which travel
// no further than the hop-by-hop fields themselves.
std::vector<std::string> connection_options(const net::Headers& headers) {
  // Returns copies rather than views, because the caller removes fields from the same headers
  // while going through the names. A value of "close, X-Trace ,," gives "close" and "X-Trace";
  // empty elements are skipped.
  std::vector<std::string> names;
  for (std::string_view value : headers.get_all("connection")) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      std::string_view name = value.substr(0, comma);
      // Without a further comma the name took the whole rest, and the emptied value ends the loop.
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (!name.empty()) names.emplace_back(name);
    }
  }
  return names;
}

std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// One send: the reply's head within the header time-out, or why not.
asio::awaitable<GatewayOutcome> send_once(const net::HttpClient& client, const GatewayForward& forward,
                                          std::chrono::milliseconds header_timeout) {
  auto executor = co_await asio::this_coro::executor;
  // The request only points at the body bytes, so the owning pointer is handed over as well to
  // keep them alive while the transfer runs.
  auto exchange = net::AsyncExchange::start(executor, client, build_gateway_request(forward), forward.body);
  // Bounds only the wait for the head. The body that follows has its own idle limit in the relay.
  auto first = co_await exchange->next(header_timeout);
  // A time-out is an outcome of its own, not an error, which is why the caller does not retry it.
  if (!first) {
    exchange->abandon();
    co_return GatewayTimeout{};
  }
  if (auto* head = std::get_if<net::ExchangeHead>(&*first))
    co_return GatewayReply{exchange, std::move(*head)};
  if (auto* error = std::get_if<Error>(&*first)) co_return *error;
  co_return Error("the gateway's reply ended before its headers");
}

}  // namespace

bool is_forward_excluded_header(std::string_view name) {
  return std::any_of(kForwardExcluded.begin(), kForwardExcluded.end(),
                     [&](std::string_view listed) { return net::equals_ignore_case(listed, name); });
}

bool is_hop_by_hop_header(std::string_view name) {
  return std::any_of(kHopByHop.begin(), kHopByHop.end(),
                     [&](std::string_view listed) { return net::equals_ignore_case(listed, name); });
}

// The result borrows the body from the forward record, so that buffer must outlive the request.
// The tool's remaining fields are added one by one in their order, repeated names included; a null
// header pointer adds none.
net::HttpRequest build_gateway_request(const GatewayForward& forward) {
  net::HttpRequest request;
  request.method = forward.method;
  request.url = forward.upstream_url;
  request.headers.add("authorization", "Bearer " + forward.model_token);
  request.headers.add("x-corvane-device-assertion", forward.device_assertion);
  // A request id with a control byte makes the request unsendable: the client refuses the value.
  request.headers.add("x-request-id",
                      has_control_byte(forward.request_id) ? forward.request_id + "\n" : forward.request_id);
  if (forward.headers != nullptr) {
    for (const auto& [name, value] : *forward.headers) {
      if (!is_forward_excluded_header(name)) request.headers.add(name, value);
    }
  }
  if (forward.body) request.body = std::span<const char>(forward.body->data(), forward.body->size());
  return request;
}

// Decides whether the request is sent a second time. The error's kind is tried first, then its
// text for failures that carry no telling kind.
bool is_gateway_connection_error(const Error& error) {
  const auto kind = net::net_error_kind(error);
  if (kind == net::NetErrorKind::connect || kind == net::NetErrorKind::dns ||
      kind == net::NetErrorKind::tls) {
    return true;
  }
  // This is a time-out reported by the client itself, such as while connecting. Running out of
  // header time gives a different outcome and does not come here.
  if (kind == net::NetErrorKind::timeout) return true;
  // Lower-casing lets "Connection reset by peer" match "connection reset". The text is the
  // shortened one, so a phrase beyond its first 1500 bytes is not found.
  const std::string text = lower_ascii(format_error_chain(error));
  for (std::string_view phrase :
       {"broken pipe", "connection reset", "connection closed", "connection aborted", "early eof",
        "unexpected eof", "incomplete message", "error writing a body"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Cuts at a character boundary by stepping back over UTF-8 continuation bytes. If a three-byte
// character fills bytes 1499 to 1501, the cut moves from 1500 to 1499, the character is dropped
// whole, and the result is 1502 bytes with the dots.
std::string format_error_chain(const Error& error) {
  constexpr std::size_t kLimit = 1500;
  const std::string& text = error.message();
  if (text.size() <= kLimit) return text;
  std::size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

// Both parameters are references held across waits, so the caller must keep them alive until the
// coroutine finishes.
asio::awaitable<GatewayOutcome> send_gateway_request(const GatewayForward& forward, LlmProxyState& state) {
  const std::size_t body_bytes = forward.body ? forward.body->size() : 0;
  auto started = Clock::now();
  GatewayOutcome first = co_await send_once(forward.client, forward, state.config.header_timeout);
  const Error* error = std::get_if<Error>(&first);
  // A reply, a time-out and an error that is not of the connection type all go back unchanged;
  // only a connection-type error continues to the retry.
  if (error == nullptr || !is_gateway_connection_error(*error)) co_return first;
  log_warn(kLlmProxyLogTarget,
           "LLM gateway send failed before response headers; retrying with a fresh client",
           {text_field("request_id", forward.request_id), display_field("attempt", 1),
            display_field("body_bytes", body_bytes), display_field("elapsed_ms", elapsed_ms(started)),
            text_field("error_chain", format_error_chain(*error))});
  // Built from the configuration alone, so the retry does not go through the client that has just
  // failed.
  auto fresh = build_llm_http_client(state.config);
  if (!fresh) {
    log_error(kLlmProxyLogTarget, "LLM fresh gateway client unavailable",
              {text_field("request_id", forward.request_id), text_field("error", fresh.error().message())});
    co_return FreshClientUnavailable{fresh.error().message()};
  }
  // The clock restarts so that the second log line measures its own attempt. Each attempt also has
  // the full header time-out: a failure after 170 s followed by a silent retry takes about 350 s
  // with the default of 180 s.
  started = Clock::now();
  GatewayOutcome second = co_await send_once(*fresh, forward, state.config.header_timeout);
  // The second failure is logged and then returned as it is, even if it is again a connection
  // error; there is no third attempt.
  if (const Error* retry_error = std::get_if<Error>(&second)) {
    log_warn(kLlmProxyLogTarget, "LLM fresh gateway retry failed before response headers",
             {text_field("request_id", forward.request_id), display_field("attempt", 2),
              display_field("body_bytes", body_bytes), display_field("elapsed_ms", elapsed_ms(started)),
              text_field("error_chain", format_error_chain(*retry_error))});
  }
  co_return second;
}

asio::awaitable<void> relay_gateway_body(GatewayReply reply, std::chrono::milliseconds idle_timeout,
                                         std::string request_id, net::ResponseWriter& writer) {
  // The gateway's fields travel on in their order, less the hop-by-hop ones and those its
  // Connection header names.
  net::Headers headers = std::move(reply.head.headers);
  // Must run before the next loop, which removes the Connection field that these names are read
  // from.
  for (const std::string& name : connection_options(headers)) headers.remove(name);
  for (std::string_view name : kHopByHop) headers.remove(name);
  // An interim answer, or a switch to another protocol the tool never asked for (the tool's
  // Upgrade is not forwarded), is no answer the tool can be given.
  bool assembled = reply.head.status >= 200 && net::is_valid_header_value(request_id);
  // One malformed field rejects the whole reply instead of being dropped quietly.
  for (const auto& [name, value] : headers) {
    if (!net::is_valid_header_name(name) || !net::is_valid_header_value(value)) assembled = false;
  }
  headers.add("x-request-id", request_id);
  // Nothing has been written yet, so the tool can still receive a proper 503 answer.
  if (!assembled) {
    reply.exchange->abandon();
    (void)co_await writer.send(openai_error_body(
        LlmProxyError::make(llm_codes::kModelUnavailable, llm_messages::kModelUnavailable, 503)));
    co_return;
  }
  // Pieces that have already arrived go out together (each still its own chunk): with the head
  // first, then whatever came while the previous write was under way.
  std::vector<std::string> batch;
  std::size_t batch_bytes = 0;
  bool ended = false;
  std::optional<Error> broken;
  // Sorts a piece into one of three results: data joins the batch, an end sets the flag, and an
  // error or an unexpected second head marks the stream broken.
  auto take = [&](net::ExchangePiece piece) {
    if (auto* data = std::get_if<std::string>(&piece)) {
      batch_bytes += data->size();
      batch.push_back(std::move(*data));
    } else if (std::holds_alternative<net::ExchangeEnd>(piece)) {
      ended = true;
    } else {
      broken = std::holds_alternative<Error>(piece) ? std::get<Error>(std::move(piece))
                                                    : Error("a second reply head arrived");
    }
  };
  // Takes only what is ready and does not wait. The size is checked before each piece, so a batch
  // may exceed the limit by part of one: with 60000 bytes held, a 16384-byte piece is still taken
  // and makes 76384.
  auto gather = [&] {
    while (!ended && !broken && batch_bytes < kRelayBatchBytes) {
      auto piece = reply.exchange->try_next();
      if (!piece) break;
      take(std::move(*piece));
    }
  };
  gather();
  // Passing the end flag lets a short reply that has fully arrived go out complete with its head.
  // A false result means the tool's side could not be written, so the transfer is dropped.
  if (!co_await writer.begin_chunked_with(reply.head.status, std::move(headers), batch, ended)) {
    reply.exchange->abandon();
    co_return;
  }
  // The flags are examined after the write, so data that arrived ahead of a failure still reaches
  // the tool.
  for (;;) {
    if (ended) co_return;
    if (broken) {
      reply.exchange->abandon();
      log_warn(
          kLlmProxyLogTarget, "LLM upstream stream was interrupted after response headers",
          {text_field("request_id", request_id), text_field("code", llm_codes::kGatewayStreamInterrupted),
           text_field("error_chain", format_error_chain(*broken))});
      // The status has already gone out, so closing before the final chunk is how the tool learns
      // that the body is incomplete.
      writer.close_connection();
      co_return;
    }
    batch.clear();
    batch_bytes = 0;
    // The limit starts anew for each wait, so a reply that keeps sending may run for any total
    // time.
    auto piece = co_await reply.exchange->next(idle_timeout);
    if (!piece) {
      reply.exchange->abandon();
      log_warn(
          kLlmProxyLogTarget, "LLM upstream stream idle timeout",
          {text_field("request_id", request_id), text_field("code", llm_codes::kGatewayStreamIdleTimeout),
           display_field("timeout_seconds",
                         std::chrono::duration_cast<std::chrono::seconds>(idle_timeout).count())});
      writer.close_connection();
      co_return;
    }
    take(std::move(*piece));
    gather();
    // A failure with no data before it leaves the batch empty and skips the write, while an end on
    // its own is still written because it finishes the chunked body.
    if ((!batch.empty() || ended) && !co_await writer.write_chunks(batch, ended)) {
      reply.exchange->abandon();
      co_return;
    }
  }
}

}  // namespace corvane::client
