// The link broker's pipe protocol: one JSON request line per connection, one JSON reply after
// which the broker closes the pipe, and the broker's descriptor file `cvcli_broker.json`.
// Shared by the broker's clients (cvcli, the link bridge) and the desktop client's broker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth_core/sign_in_records.h"
#include "base/json.h"
#include "base/result.h"
#include "base/rfc3339.h"

namespace corvane::cvcli::auth {

inline constexpr std::uint8_t kBrokerProtocolVersion = 1;
// A session or bootstrap capability has at least this many bytes.
inline constexpr std::size_t kMinCapabilityBytes = 43;
// Replies and descriptors are at most this long.
inline constexpr std::size_t kMaxBrokerReplyBytes = 1048576;
inline constexpr std::size_t kMaxDescriptorBytes = 1048576;

inline constexpr std::string_view kBrokerRequestIdPrefix = "broker_";
inline constexpr std::string_view kLauncherRequestIdPrefix = "launcher_";
inline constexpr std::string_view kOperationGetAccessToken = "get_access_token";
inline constexpr std::string_view kOperationStatus = "status";
inline constexpr std::string_view kOperationLaunch = "launch";

// The broker's error codes.
namespace broker_code {
inline constexpr std::string_view kLinkNotLoggedIn = "LINK_NOT_LOGGED_IN";
inline constexpr std::string_view kLinkNotConnected = "LINK_NOT_CONNECTED";
inline constexpr std::string_view kLinkReauthRequired = "LINK_REAUTH_REQUIRED";
inline constexpr std::string_view kAudienceNotAllowed = "AUDIENCE_NOT_ALLOWED";
inline constexpr std::string_view kServiceNotAllowed = "SERVICE_NOT_ALLOWED";
inline constexpr std::string_view kProtocolError = "PROTOCOL_ERROR";
inline constexpr std::string_view kSessionChanged = "SESSION_CHANGED";
inline constexpr std::string_view kTokenRefreshFailed = "TOKEN_REFRESH_FAILED";
inline constexpr std::string_view kTokenResponseInvalid = "TOKEN_RESPONSE_INVALID";
inline constexpr std::string_view kRequestNotPending = "BROKER_REQUEST_NOT_PENDING";
inline constexpr std::string_view kBrokerUnavailable = "BROKER_UNAVAILABLE";
}  // namespace broker_code

struct BrokerClientInfo {
  std::string name;
  std::string version;
};

// A token or status request as a client writes it.
struct BrokerRequest {
  std::uint8_t protocol_version = kBrokerProtocolVersion;
  std::string request_id;
  std::string operation;
  std::string capability;
  BrokerClientInfo client;
  std::optional<std::string> service;
  std::optional<std::string> audience;
};

// The reconnection ("launch") request: bootstrap capability for a fresh session.
struct BrokerLaunchRequest {
  std::string bootstrap_capability;
  std::string request_id;
};

struct BrokerError {
  std::string code;
  std::optional<std::string> message;

  friend bool operator==(const BrokerError&, const BrokerError&) = default;
};

struct BrokerResponse {
  std::uint8_t protocol_version = kBrokerProtocolVersion;
  std::string request_id;
  bool success = false;
  bool connected = false;
  bool authenticated = false;
  std::optional<UserProfile> user;
  std::optional<std::string> access_token;
  std::optional<UtcInstant> expires_at;
  std::optional<std::string> audience;
  std::optional<BrokerError> error;
  // Sent by the broker on launch replies; not part of the record the token path reads.
  std::optional<std::string> endpoint;
  std::optional<std::string> capability;
};

struct LauncherDescriptor {
  std::uint8_t protocol_version = kBrokerProtocolVersion;
  std::string endpoint;
  std::string bootstrap_capability;

  friend bool operator==(const LauncherDescriptor&, const LauncherDescriptor&) = default;
};

// "broker_" / "launcher_" followed by a fresh version-4 UUID as 32 lower-case hex digits.
std::string new_broker_request_id(std::string_view prefix);

// Compact JSON, keys protocol_version, request_id, operation, capability, client, then service
// and audience only when set. No line end.
std::string encode_broker_request(const BrokerRequest& request);
// Compact JSON with the keys in ascending order: bootstrap_capability, operation ("launch"),
// protocol_version, request_id. No line end.
std::string encode_broker_launch_request(const BrokerLaunchRequest& request);

// The reply as clients read it (endpoint and capability are skipped like unknown keys).
Result<BrokerResponse> parse_broker_response(std::string_view text);
Result<BrokerError> broker_error_from_json(const OrderedJson& value);
Result<LauncherDescriptor> parse_launcher_descriptor(std::string_view text);

// The broker's side: compact reply JSON with absent values omitted, and the descriptor file.
std::string encode_broker_response(const BrokerResponse& response);
std::string encode_launcher_descriptor(const LauncherDescriptor& descriptor);

}  // namespace corvane::cvcli::auth
