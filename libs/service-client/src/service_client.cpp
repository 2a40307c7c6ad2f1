/*
 * Assembles what a service client holds and runs its encrypted file upload. Building makes the
 * HTTP client first and the token source second, and a failing token source ends it. The upload is
 * left to the uploader; here some of its errors only gain the request id.
 */
#include "service_client/service_client.h"

#include <algorithm>
#include <chrono>

namespace corvane::cvcli {

net::HttpClient service_http_client(const Config& config) {
  net::ClientOptions options;
  const std::uint64_t seconds =
      std::max<std::uint64_t>(config.network.timeout_seconds, kServiceTimeoutFloorSeconds);
  // Bounded so that a huge configured value cannot overflow the millisecond count.
  constexpr std::uint64_t kMaxSeconds = 365ull * 24 * 3600;
  // A setting of 10 gives 60 seconds, 300 stays 300, and more than 31,536,000 (365 days) is cut to
  // that.
  options.timeout = std::chrono::seconds(std::min(seconds, kMaxSeconds));
  return net::HttpClient(options);
}

CliResult<ServiceClient> ServiceClient::build(Config config, const ServiceClientDeps& deps) {
  net::HttpClient http = service_http_client(config);
  CVCLI_TRY(AccessTokenSource tokens, deps.make_token_source(config));
  // Both steps above read `config`, so it may be moved only here.
  return ServiceClient(std::move(config), std::move(tokens), std::move(http), deps.upload);
}

CliResult<uploader::UploadResult> secure_upload_service_file(
    GatewayService service, const std::filesystem::path& file_path, const std::string& access_token,
    const uploader::SecureUploadConfig& upload_config, const std::string& request_id,
    const uploader::SecureUploadOptions& options) {
  // Hands out the token already obtained. It refers to the caller's string, so it must not outlive
  // this call.
  const uploader::UploadTokenSource token = [&access_token]() -> CliResult<std::string> {
    return access_token;
  };
  const auto kind =
      service == GatewayService::ocr ? uploader::UploadService::ocr : uploader::UploadService::asr;
  auto uploaded = uploader::secure_upload_file(kind, file_path, token, upload_config, options);
  if (uploaded) return uploaded;
  CliError error = std::move(uploaded).error();
  // The transfer failure is told by the start of its message, so this text must match the
  // uploader's wording exactly.
  const bool transfer =
      service == GatewayService::asr && error.message().starts_with("ASR 端到端加密上传失败：");
  if (error.code() == ErrorCode::FILE_READ_FAILED || transfer) error.set_request_id(request_id);
  return error;
}

}  // namespace corvane::cvcli
