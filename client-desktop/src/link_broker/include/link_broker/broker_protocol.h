// The broker's wire records as the server reads and writes them: one JSON request line per
// connection, one compact JSON response line, then the connection closes. Also the descriptor
// file's content and the built-in service audiences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "records/broker_error.h"

namespace corvane::client {

// A request line, line feed included, is at most this long.
inline constexpr std::size_t kMaxBrokerRequestBytes = 1048576;
inline constexpr std::size_t kMaxBrokerRequestIdBytes = 128;

namespace broker_codes {
inline constexpr std::string_view kProtocolError = "PROTOCOL_ERROR";
inline constexpr std::string_view kSessionChanged = "SESSION_CHANGED";
inline constexpr std::string_view kLinkNotLoggedIn = "LINK_NOT_LOGGED_IN";
inline constexpr std::string_view kLinkNotConnected = "LINK_NOT_CONNECTED";
inline constexpr std::string_view kAudienceNotAllowed = "AUDIENCE_NOT_ALLOWED";
inline constexpr std::string_view kLinkReauthRequired = "LINK_REAUTH_REQUIRED";
inline constexpr std::string_view kTokenRefreshFailed = "TOKEN_REFRESH_FAILED";
inline constexpr std::string_view kTokenResponseInvalid = "TOKEN_RESPONSE_INVALID";
inline constexpr std::string_view kBrokerUnavailable = "BROKER_UNAVAILABLE";
// Answers of complete_token_request only; never on the pipe.
inline constexpr std::string_view kRequestNotPending = "BROKER_REQUEST_NOT_PENDING";
}  // namespace broker_codes

namespace broker_messages {
inline constexpr std::string_view kInvalidRequest = "Invalid Broker request";
inline constexpr std::string_view kUnsupportedOperation = "Unsupported Broker operation";
inline constexpr std::string_view kSessionChanged = "Zuro session changed";
inline constexpr std::string_view kNotLoggedIn = "Corvane Zuro is not logged in";
inline constexpr std::string_view kNotConnected = "Corvane Zuro is not connected";
inline constexpr std::string_view kAudienceNotAllowed = "Service audience is not allowed";
inline constexpr std::string_view kBrokerUnavailable = "Zuro Broker is unavailable";
inline constexpr std::string_view kBridgeUnavailable = "Zuro authentication bridge is unavailable";
inline constexpr std::string_view kTokenTimedOut = "Service token request timed out";
inline constexpr std::string_view kNoServiceToken = "Unable to obtain service token";
}  // namespace broker_messages

struct BrokerRequest {
  std::uint32_t protocol_version = 0;
  std::string request_id;
  std::string operation;
  std::optional<std::string> capability;
  std::optional<std::string> bootstrap_capability;
  std::optional<std::string> service;
  std::optional<std::string> audience;
  std::optional<std::string> rejected_token_sha256;
};

// One request object (white space around it allowed). Missing optional keys and null are alike,
// unknown keys are ignored; a repeated key, a wrong type, a missing required key or anything
// after the object is an error.
Result<BrokerRequest> parse_broker_request(std::string_view text);

// A version of 1 and a request id of 1 to 128 ASCII bytes that is not only white space.
bool is_usable_broker_request(const BrokerRequest& request);

struct BrokerResponse {
  std::string request_id;
  bool success = false;
  std::optional<bool> connected;
  std::optional<bool> authenticated;
  std::optional<std::string> audience;
  std::optional<std::string> access_token;
  std::optional<std::string> expires_at;
  std::optional<std::string> endpoint;
  std::optional<std::string> capability;
  std::optional<BrokerError> error;
};

// protocol_version 1, the request id, success false and the error; nothing else.
BrokerResponse broker_error_response(std::string_view request_id, std::string_view code,
                                     std::string_view message);

// Compact JSON in the record's key order, absent members left out. No line end.
std::string encode_broker_response(const BrokerResponse& response);

// {"protocol_version":1,"endpoint":…,"bootstrap_capability":…}, compact, no line end.
std::string encode_broker_descriptor(std::string_view endpoint, std::string_view bootstrap_capability);

// The audience of a built-in service ("app-store", "ocr", "asr"; exact names), or nothing.
std::optional<std::string_view> service_audience(std::string_view service);

// The expiry as "YYYY-MM-DDTHH:MM:SS+00:00", or nothing when it cannot be written as a date.
std::optional<std::string> broker_expiry_text(std::int64_t unix_seconds);

}  // namespace corvane::client
