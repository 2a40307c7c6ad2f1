// The OCR service client (see service_client.h), the document check and the readers of OCR task
// replies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "cli_core/cli_result.h"
#include "cli_core/config.h"
#include "net/http_client.h"
#include "service_client/service_client.h"
#include "uploader/upload_pipeline.h"

namespace corvane::cvcli {

class OcrClient : public ServiceClient {
 public:
  // validate_ocr_service, the HTTP client, then the token source (whose error passes unchanged).
  static CliResult<OcrClient> create(Config config, const ServiceClientDeps& deps);

  const OcrConfig& ocr() const noexcept { return config().services.ocr; }
  // The OCR access token (blocking); its error carries no request id.
  CliResult<std::string> access_token() const { return token(GatewayService::ocr); }

 private:
  explicit OcrClient(ServiceClient base) : ServiceClient(std::move(base)) {}
};

// FILE_NOT_FOUND, FILE_READ_FAILED (folder or link), FILE_TOO_LARGE, FILE_UNSUPPORTED_TYPE (pdf,
// png, jpg, jpeg, webp, tif, tiff), in that order; no request id.
CliStatus check_document_file(const std::filesystem::path& path, std::uint64_t max_upload_mb);

// "status", else "state", lower-cased when it is a string.
std::optional<std::string> job_status_text(const Json& reply);
// "detail", "error", "message" (first present; non-strings as compact JSON), else
// "OCR 服务处理失败".
std::string job_error_message(const Json& reply);
// The first of "job_id", "task_id", "id" that is a string.
std::optional<std::string> extract_job_id(const Json& reply);

}  // namespace corvane::cvcli
