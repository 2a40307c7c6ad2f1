// Where and with which temporary credentials one upload session stores its objects.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace corvane::uploader {

struct CreateUploadSessionResponse;

// The provider's public endpoint: objects of a bucket live at
// "<scheme>://<bucket>.cos.<region>.<domain>[:port]". Tests point the domain at "localhost"
// (every "*.localhost" name resolves to the loopback address) with a plain-HTTP port.
struct CosEndpoint {
  std::string scheme = "https";
  std::string domain = "myqcloud.com";
  std::optional<std::uint16_t> port;
};

inline constexpr std::uint64_t kCosSignTtlSeconds = 600;
inline constexpr std::chrono::seconds kCosRequestTimeout{120};
inline constexpr std::chrono::seconds kCosConnectTimeout{15};

struct CosTarget {
  std::string bucket;
  std::string region;
  std::string endpoint_host;  // "<bucket>.cos.<region>.<domain>", no scheme, no port
  std::string secret_id;
  std::string secret_key;  // HMAC key only: never sent, logged or stored
  std::optional<std::string> session_token;
  std::uint64_t sign_ttl_seconds = kCosSignTtlSeconds;
  std::chrono::milliseconds request_timeout = kCosRequestTimeout;
  CosEndpoint endpoint;
};

// True for a lower-case DNS label: 1 to 63 of a-z, 0-9 and "-", not starting or ending in "-".
bool is_plain_dns_label(std::string_view text);

// Makes the target of a granted session. The bucket must be a plain DNS label of the form
// name-appid (appid all digits) and the region a plain DNS label; anything else fails here,
// before any request is signed, so that no request can be steered to another host.
Result<CosTarget> cos_target_from_session(const CreateUploadSessionResponse& session,
                                          const CosEndpoint& endpoint = {});

}  // namespace corvane::uploader
