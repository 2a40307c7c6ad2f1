// The wire side of the loopback sign-in listener: deciding whether a request head is the
// browser's return to "/callback" on this listener (and rebuilding the callback URL from it), and
// the two fixed replies. Heads are read by net::LoopbackRequestListener.
//
// The query string carries the identity provider's code and state: it is passed through as
// received and never examined or logged here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::client::oauth {

// At most this many bytes of a request head are read (the read that completes the head counts);
// a longer head, and one that is not valid UTF-8, is answered 404.
inline constexpr std::size_t kMaxRequestHeadBytes = 16384;

// The callback URL ("http://" + canonical host + target as received) when the head is a plain
// `GET /callback` over HTTP/1.0 or 1.1 addressed to this listener's own loopback name and port;
// nothing otherwise.
std::optional<std::string> parse_oauth_callback_request(std::string_view head, std::uint16_t port);

// The whole reply: "200 OK" with the sign-in page when accepted, else "404 Not Found".
std::string oauth_callback_response(bool accepted);

}  // namespace corvane::client::oauth
