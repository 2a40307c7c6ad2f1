// The wire side of the loopback sign-in listener: reading one HTTP request head within a time
// limit, deciding whether it is the browser's return to "/callback" on this listener (and
// rebuilding the callback URL from it), and writing one of the two fixed replies.
//
// The query string carries the identity provider's code and state: it is passed through as
// received and never examined or logged here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"

namespace corvane::client::oauth {

// At most this many bytes of a request head are read (the read that completes the head counts).
inline constexpr std::size_t kMaxRequestHeadBytes = 16384;

// One accepted connection. Each connection has an I/O context of its own, so the thread that
// serves it can bound every read and write without sharing a context with other threads.
struct CallbackConnection {
  CallbackConnection() : socket(io) {}
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket;
  // Set by the head read: the bound of the reply's write (the connection's send time-out).
  std::chrono::milliseconds send_limit{0};
};

// Reads one request head: every byte received up to and including the read in which CR LF CR LF
// first appears. Nothing when the time limit passes, the peer closes, the head grows past
// kMaxRequestHeadBytes or is not valid UTF-8; an error when the connection cannot be used.
Result<std::optional<std::string>> read_http_request_head(CallbackConnection& connection,
                                                          std::chrono::milliseconds limit);

// The callback URL ("http://" + canonical host + target as received) when the head is a plain
// `GET /callback` over HTTP/1.0 or 1.1 addressed to this listener's own loopback name and port;
// nothing otherwise.
std::optional<std::string> parse_oauth_callback_request(std::string_view head, std::uint16_t port);

// The whole reply: "200 OK" with the sign-in page when accepted, else "404 Not Found".
std::string oauth_callback_response(bool accepted);

// Writes the reply in full within the connection's send limit; failures end the write quietly.
void write_oauth_callback_response(CallbackConnection& connection, bool accepted);

}  // namespace corvane::client::oauth
