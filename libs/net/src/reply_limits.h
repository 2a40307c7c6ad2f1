// What a reply read from a peer may hold before reading it gives up, whichever way it is read
// (on the loop's own socket: reply_reader.h; by libcurl: curl_transfer.cpp). The body is bounded
// by its reader: the limit of a buffered reply, the read-ahead of an exchange.
#pragma once

#include <cstddef>

namespace corvane::net::detail {

// The reply's head (status line and fields), and apart from it the trailers of a chunked body.
// libcurl's limit of one header line.
inline constexpr std::size_t kMaxReplyHeadBytes = 100 * 1024;
// One chunk's size line with its extensions.
inline constexpr std::size_t kMaxChunkLineBytes = 4 * 1024;

}  // namespace corvane::net::detail
