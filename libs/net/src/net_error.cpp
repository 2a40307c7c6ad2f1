/*
 * Carries the kind of a network failure inside an Error as a Windows HTTP error number, and reads
 * it back from there. net_error takes the number from net_error_code, and net_error_kind finds the
 * kind by trying that same mapping for one kind after another, so both directions share one table.
 * The kind other travels without a number.
 */
#include "net/net_error.h"

namespace corvane::net {

namespace {

// Numbers of the Windows HTTP stack (winhttp.h).
constexpr int kWinHttpTimeout = 12002;
constexpr int kWinHttpInvalidUrl = 12005;
constexpr int kWinHttpNameNotResolved = 12007;
constexpr int kWinHttpOperationCancelled = 12017;
constexpr int kWinHttpCannotConnect = 12029;
constexpr int kWinHttpConnectionError = 12030;
constexpr int kWinHttpInvalidServerResponse = 12152;
constexpr int kWinHttpSecureFailure = 12175;
constexpr int kWinHttpInvalidHeader = 12153;
constexpr int kWinHttpResponseDrainOverflow = 12184;

}  // namespace

int net_error_code(NetErrorKind kind) noexcept {
  switch (kind) {
    case NetErrorKind::other:
      return 0;
    case NetErrorKind::invalid_url:
      return kWinHttpInvalidUrl;
    case NetErrorKind::invalid_request:
      return kWinHttpInvalidHeader;
    case NetErrorKind::dns:
      return kWinHttpNameNotResolved;
    case NetErrorKind::connect:
      return kWinHttpCannotConnect;
    case NetErrorKind::timeout:
      return kWinHttpTimeout;
    case NetErrorKind::tls:
      return kWinHttpSecureFailure;
    case NetErrorKind::connection:
      return kWinHttpConnectionError;
    case NetErrorKind::protocol:
      return kWinHttpInvalidServerResponse;
    case NetErrorKind::too_large:
      return kWinHttpResponseDrainOverflow;
    case NetErrorKind::cancelled:
      return kWinHttpOperationCancelled;
  }
  // Reached only by a value outside the enumerators, which gets the same number as other.
  return 0;
}

Error net_error(NetErrorKind kind, std::string message) {
  // Leaves the code unset instead of storing 0; net_error_kind then answers from its check for a
  // missing code.
  if (kind == NetErrorKind::other) return Error(std::move(message));
  return Error(std::move(message), net_error_code(kind));
}

NetErrorKind net_error_kind(const Error& error) noexcept {
  const auto code = error.os_code();
  if (!code) return NetErrorKind::other;
  // A new kind must be added to this list as well as to the switch, or its errors read back as
  // other. The numbers must stay distinct, since the first match wins: 12029 gives connect, while
  // a code that no kind has, such as 5, ends as other.
  for (auto kind : {NetErrorKind::invalid_url, NetErrorKind::invalid_request, NetErrorKind::dns,
                    NetErrorKind::connect, NetErrorKind::timeout, NetErrorKind::tls, NetErrorKind::connection,
                    NetErrorKind::protocol, NetErrorKind::too_large, NetErrorKind::cancelled}) {
    if (net_error_code(kind) == *code) return kind;
  }
  return NetErrorKind::other;
}

const char* net_error_kind_name(NetErrorKind kind) noexcept {
  switch (kind) {
    case NetErrorKind::other:
      return "other";
    case NetErrorKind::invalid_url:
      return "invalid_url";
    case NetErrorKind::invalid_request:
      return "invalid_request";
    case NetErrorKind::dns:
      return "dns";
    case NetErrorKind::connect:
      return "connect";
    case NetErrorKind::timeout:
      return "timeout";
    case NetErrorKind::tls:
      return "tls";
    case NetErrorKind::connection:
      return "connection";
    case NetErrorKind::protocol:
      return "protocol";
    case NetErrorKind::too_large:
      return "too_large";
    case NetErrorKind::cancelled:
      return "cancelled";
  }
  return "other";
}

}  // namespace corvane::net
