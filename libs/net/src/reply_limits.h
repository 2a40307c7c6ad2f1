// What a reply read from a peer may hold before reading it gives up, whichever way it is read
// (on the loop's own socket: reply_reader.h; by libcurl: curl_transfer.cpp). The body is bounded
// by its reader: the limit of a buffered reply, the read-ahead of an exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace corvane::net::detail {

// The reply's head (status line and fields), and apart from it the trailers of a chunked body.
// libcurl's limit of one header line.
inline constexpr std::size_t kMaxReplyHeadBytes = 100 * 1024;
// One field of the head or of the trailers: its line (name, colon and value) without the line end.
// Beast's fields object holds a name or a value of at most 65,533 bytes and throws for a longer
// one: a field stays below that, whichever engine reads it, and fails the reply as too long.
inline constexpr std::size_t kMaxReplyFieldBytes = 63 * 1024;
static_assert(kMaxReplyFieldBytes + 2 < std::numeric_limits<std::uint16_t>::max());
static_assert(kMaxReplyFieldBytes < kMaxReplyHeadBytes);
// A field continued on folded lines: its value, the lines joined by a space. Beast holds it in a
// buffer of this size.
inline constexpr std::size_t kMaxReplyFoldedFieldBytes = 4 * 1024;
// One chunk's size line with its extensions.
inline constexpr std::size_t kMaxChunkLineBytes = 4 * 1024;

}  // namespace corvane::net::detail
