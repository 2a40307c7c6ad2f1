// Classes of network failures.
//
// A transport failure is a corvane::Error whose os_code carries the Windows HTTP stack's number
// for its class (ERROR_WINHTTP_*), so callers can branch on it after any amount of context has
// been chained in front: net_error_kind(error) or is_timeout(error). The message says in words
// what failed; the number is not added to the text.
#pragma once

#include <string>

#include "base/result.h"

namespace corvane::net {

enum class NetErrorKind {
  other,            // not a classified network failure
  invalid_url,      // the address does not parse or names an unsupported scheme
  invalid_request,  // a method, header name or header value that cannot be sent
  dns,              // the host name does not resolve
  connect,          // the connection was refused or could not be made
  timeout,          // a time-out expired (connect, reply or body)
  tls,              // TLS handshake or certificate verification failed
  connection,       // the connection broke or closed before the exchange was complete
  protocol,         // the peer's reply is not valid HTTP (or too many redirects)
  too_large,        // the reply exceeds the size limit
  cancelled,        // the caller cancelled the exchange
};

// The Windows error number that stands for the kind (0 for `other`).
int net_error_code(NetErrorKind kind) noexcept;

// An Error of that kind with the given message.
Error net_error(NetErrorKind kind, std::string message);

// The kind of an error made by net_error, after any context; `other` for every other error.
NetErrorKind net_error_kind(const Error& error) noexcept;

inline bool is_timeout(const Error& error) noexcept {
  return net_error_kind(error) == NetErrorKind::timeout;
}

// A short lower-case name of the kind ("timeout", "dns", ...), for logs and tests.
const char* net_error_kind_name(NetErrorKind kind) noexcept;

}  // namespace corvane::net
