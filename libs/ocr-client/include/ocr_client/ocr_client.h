// The OCR service client: built once per command or MCP tool call from the effective
// configuration, it holds that configuration, the access-token source (the sign-in client) and
// one HTTP client whose whole-request time-out is max(network.timeout_seconds, 60) seconds.
// Also the document check and the readers of OCR task replies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "cli_core/cli_result.h"
#include "cli_core/config.h"
#include "net/http_client.h"
#include "ocr_client/service_support.h"
#include "uploader/upload_pipeline.h"

namespace corvane::cvcli {

class OcrClient {
 public:
  // validate_ocr_service, the HTTP client, then the token source (whose error passes unchanged).
  static CliResult<OcrClient> create(Config config, const ServiceClientDeps& deps);

  const Config& config() const noexcept { return config_; }
  const OcrConfig& ocr() const noexcept { return config_.services.ocr; }
  const net::HttpClient& http() const noexcept { return http_; }
  const uploader::SecureUploadOptions& upload_options() const noexcept { return upload_options_; }
  // The OCR access token (blocking); its error carries no request id.
  CliResult<std::string> access_token() const { return tokens_(GatewayService::ocr); }

 private:
  OcrClient(Config config, AccessTokenSource tokens, net::HttpClient http, uploader::SecureUploadOptions upload)
      : config_(std::move(config)), tokens_(std::move(tokens)), http_(std::move(http)),
        upload_options_(std::move(upload)) {}

  Config config_;
  AccessTokenSource tokens_;
  net::HttpClient http_;
  uploader::SecureUploadOptions upload_options_;
};

// The HTTP client of a service client: max(network.timeout_seconds, 60) seconds per request.
net::HttpClient service_http_client(const Config& config);

// FILE_NOT_FOUND, FILE_READ_FAILED (folder or link), FILE_TOO_LARGE, FILE_UNSUPPORTED_TYPE (pdf,
// png, jpg, jpeg, webp, tif, tiff), in that order; no request id.
CliStatus check_document_file(const std::filesystem::path& path, std::uint64_t max_upload_mb);

// The encrypted upload of a document (blocking). Its metadata and empty-file errors carry the
// request id; the other errors carry none.
CliResult<uploader::UploadResult> secure_upload_document(const std::filesystem::path& file_path,
                                                         const std::string& access_token,
                                                         const uploader::SecureUploadConfig& upload_config,
                                                         const std::string& request_id,
                                                         const uploader::SecureUploadOptions& options);

// "status", else "state", lower-cased when it is a string.
std::optional<std::string> job_status_text(const Json& reply);
// "detail", "error", "message" (first present; non-strings as compact JSON), else
// "OCR 服务处理失败".
std::string job_error_message(const Json& reply);
// The first of "job_id", "task_id", "id" that is a string.
std::optional<std::string> extract_job_id(const Json& reply);

}  // namespace corvane::cvcli
