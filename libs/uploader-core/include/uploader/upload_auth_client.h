// The upload-session service client: one POST per upload run to "<auth_url>/upload/sessions"
// that grants a bucket, region and object key with temporary COS credentials.
//
// Errors are "auth HTTP error: ..." (the request could not be made, sent, answered in time or
// decoded) and "auth backend error: auth HTTP <code> <reason>: <body>" (a status outside
// 200-299). The credentials of the answer live in memory only; the bearer token never appears
// in a text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "net/http_client.h"

namespace corvane::uploader {

inline constexpr std::chrono::seconds kUploadAuthTimeout{15};

struct CreateUploadSessionRequest {
  std::uint64_t file_size = 0;
  std::optional<std::string> manifest_digest_hex;
  std::string client_version;
  std::optional<std::string> business_context;
};

// The request body: compact JSON, keys in declared order, absent values as null.
std::string create_upload_session_body(const CreateUploadSessionRequest& request);

struct CreateUploadSessionResponse {
  std::string bucket;
  std::string region;
  std::string object_key;
  std::string secret_id;
  std::string secret_key;
  std::optional<std::string> session_token;
  std::string expires_at;
  std::optional<std::string> wrapping_key_id;
};

// Strict reading of the answer: exact keys, unknown keys skipped, a key twice, a missing
// required key or a wrong JSON type refused.
Result<CreateUploadSessionResponse> parse_create_upload_session_response(std::string_view body);

class UploadAuthClient {
 public:
  // `timeout` bounds separately the wait for the reply's headers and the reading of its body.
  static Result<UploadAuthClient> create(std::string auth_url, std::optional<std::string> bearer_token,
                                         std::chrono::milliseconds timeout = kUploadAuthTimeout);

  // One request, never retried.
  Result<CreateUploadSessionResponse> create_upload_session(const CreateUploadSessionRequest& request) const;

  const std::string& base_url() const { return base_url_; }

 private:
  UploadAuthClient(std::string base_url, std::optional<std::string> token, net::ClientOptions options)
      : base_url_(std::move(base_url)), token_(std::move(token)), http_(std::move(options)) {}

  std::string base_url_;
  std::optional<std::string> token_;
  net::HttpClient http_;
};

}  // namespace corvane::uploader
