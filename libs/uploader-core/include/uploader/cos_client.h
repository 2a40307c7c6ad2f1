// Signed, blocking requests to COS object storage for one upload run.
//
// Every request carries the provider's HMAC-SHA1 request signature ("q-sign-algorithm=sha1"),
// made from the session's temporary credentials over a canonical form of the method, object
// path, query parameters and every header sent. Failures are message texts ("COS HTTP 403
// Forbidden: <body>", the HTTP stack's text, or a signing text) that callers report as
// "object backend error: ...". The secret key and the session token never appear in a text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/headers.h"
#include "net/http_client.h"
#include "uploader/cos_target.h"

namespace corvane::uploader {

// Query parameters in the order they are written into the URL; a value may be empty.
using CosQuery = std::vector<std::pair<std::string, std::string>>;

// The system's own percent-encoding: letters, digits and ! $ ' ( ) * - . _ ~ stay, every other
// byte becomes "%" and two upper-case hexadecimal digits.
std::string cos_percent_encode(std::string_view text);

// The object store's own encoding of the names and values it signs: only letters, digits and
// - . _ ~ stay (it encodes ! $ ' ( ) * as well).
std::string cos_signing_encode(std::string_view text);

// "/" followed by the key's "/"-separated pieces, each encoded by `encode` (empty pieces kept).
std::string encoded_object_path(std::string_view object_key, std::string (*encode)(std::string_view));

// The path of the request line: encoded_object_path with cos_percent_encode.
std::string canonical_object_path(std::string_view object_key);

struct SignedCosRequest {
  std::string url;
  net::Headers headers;  // lower-case names, "authorization" last
};

// Signs a request as of `now_unix_seconds` (negative: a clock before 1970).
Result<SignedCosRequest> sign_cos_request(const CosTarget& target, std::string_view method,
                                          std::string_view object_key, const CosQuery& query,
                                          std::uint64_t content_length,
                                          std::optional<std::string_view> content_type,
                                          net::Headers extra_headers, std::int64_t now_unix_seconds);

// The time-outs of a client; tests shorten them.
struct CosClientTimeouts {
  std::chrono::milliseconds connect = kCosConnectTimeout;
  std::optional<std::chrono::milliseconds> request;  // default: the target's request_timeout
};

class CosClient {
 public:
  explicit CosClient(CosTarget target, CosClientTimeouts timeouts = {});

  const CosTarget& target() const { return target_; }

  // Signs with the wall clock.
  Result<SignedCosRequest> sign_request(std::string_view method, std::string_view object_key,
                                        const CosQuery& query, std::uint64_t content_length,
                                        std::optional<std::string_view> content_type,
                                        net::Headers extra_headers) const;

  // One signed exchange; a reply outside 200-299 fails with "COS HTTP <code> <reason>: <body>".
  Result<net::HttpResponse> send_bytes(std::string_view method, std::string_view object_key,
                                       const CosQuery& query, std::string body,
                                       std::optional<std::string_view> content_type,
                                       net::Headers extra_headers) const;

  // As send_bytes with a body read from `body` (borrowed for the call); its length is declared.
  Result<net::HttpResponse> send_stream(std::string_view method, std::string_view object_key,
                                        const CosQuery& query, std::span<const std::uint8_t> body,
                                        std::optional<std::string_view> content_type,
                                        net::Headers extra_headers) const;

 private:
  Result<net::HttpResponse> send(std::string_view method, std::string_view object_key, const CosQuery& query,
                                 net::RequestBody body, std::uint64_t content_length,
                                 std::optional<std::string_view> content_type,
                                 net::Headers extra_headers) const;

  CosTarget target_;
  net::HttpClient http_;
};

}  // namespace corvane::uploader
