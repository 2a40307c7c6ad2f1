#include "ocr_client/ocr_client.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace corvane::cvcli {
namespace {

constexpr std::array<std::string_view, 7> kDocumentTypes = {"pdf", "png", "jpg", "jpeg", "webp", "tif", "tiff"};

constexpr InputCheckTexts kDocumentCheckTexts{
    "文件不存在",
    "请检查传入的文件路径",
    "请传入 PDF 或图片文件路径",
    "请传入 PDF、PNG、JPG、WEBP 或 TIFF 文件",
};

}  // namespace

net::HttpClient service_http_client(const Config& config) {
  net::ClientOptions options;
  const std::uint64_t seconds = std::max<std::uint64_t>(config.network.timeout_seconds, kServiceTimeoutFloorSeconds);
  // Bounded so that a huge configured value cannot overflow the millisecond count.
  constexpr std::uint64_t kMaxSeconds = 365ull * 24 * 3600;
  options.timeout = std::chrono::seconds(std::min(seconds, kMaxSeconds));
  return net::HttpClient(options);
}

CliResult<OcrClient> OcrClient::create(Config config, const ServiceClientDeps& deps) {
  CVCLI_TRY_STATUS(validate_ocr_service(config));
  net::HttpClient http = service_http_client(config);
  CVCLI_TRY(AccessTokenSource tokens, deps.make_token_source(config));
  return OcrClient(std::move(config), std::move(tokens), std::move(http), deps.upload);
}

CliStatus check_document_file(const std::filesystem::path& path, std::uint64_t max_upload_mb) {
  return check_input_file(path, max_upload_mb, kDocumentTypes, kDocumentCheckTexts);
}

CliResult<uploader::UploadResult> secure_upload_document(const std::filesystem::path& file_path,
                                                         const std::string& access_token,
                                                         const uploader::SecureUploadConfig& upload_config,
                                                         const std::string& request_id,
                                                         const uploader::SecureUploadOptions& options) {
  const uploader::UploadTokenSource token = [&access_token]() -> CliResult<std::string> { return access_token; };
  auto uploaded = uploader::secure_upload_file(uploader::UploadService::ocr, file_path, token, upload_config, options);
  if (uploaded) return uploaded;
  CliError error = std::move(uploaded).error();
  // Only the two file errors name the submission.
  if (error.code() == ErrorCode::FILE_READ_FAILED) error.set_request_id(request_id);
  return error;
}

std::optional<std::string> job_status_text(const Json& reply) { return task_status_text(reply); }

std::string job_error_message(const Json& reply) {
  return first_present_text(reply, {"detail", "error", "message"}, "OCR 服务处理失败");
}

std::optional<std::string> extract_job_id(const Json& reply) {
  return first_string_member(reply, {"job_id", "task_id", "id"});
}

}  // namespace corvane::cvcli
