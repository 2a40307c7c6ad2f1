// Absolute URLs with an authority ("scheme://[userinfo@]host[:port][/path][?query][#fragment]").
//
// Parsing is strict: white space, control characters, bytes beyond ASCII, characters that RFC 3986
// does not allow and malformed percent-escapes are refused rather than repaired. Parts are kept
// as written (still percent-encoded); the scheme and the host are lower-cased.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/percent_encoding.h"

namespace corvane::net {

struct Url {
  std::string scheme;                   // lower case, without "://"
  std::string userinfo;                 // as written, without '@'; empty when absent
  std::string host;                     // lower case; an IPv6 literal without its brackets
  std::optional<std::uint16_t> port;    // as written; absent means the scheme's default
  std::string path;                     // as written; empty or starting with '/'
  std::optional<std::string> query;     // as written, without '?'
  std::optional<std::string> fragment;  // as written, without '#'

  bool host_is_ipv6() const noexcept { return host.find(':') != std::string::npos; }
  // The explicit port, else 80 for http and 443 for https, else 0.
  std::uint16_t port_or_default() const noexcept;
  // "host[:port]" with IPv6 brackets; the port only when it was written.
  std::string authority() const;
  // Path (or "/" when empty) and "?query": what an HTTP request line carries.
  std::string request_target() const;
  // The whole URL.
  std::string to_string() const;
  // The URL without userinfo, query and fragment: safe for error texts and logs, since
  // credentials, codes and tokens travel in those parts.
  std::string redacted() const;

  // Appends pairs to the query, each side form_urlencode'd (space as '+').
  void append_query_pairs(const QueryPairs& pairs);

  friend bool operator==(const Url&, const Url&) = default;
};

Result<Url> parse_url(std::string_view text);

// parse_url that also requires the scheme "http" or "https" and a non-empty host.
Result<Url> parse_http_url(std::string_view text);

}  // namespace corvane::net
