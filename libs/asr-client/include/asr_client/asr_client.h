// The speech-recognition (ASR) service client (see service_client/service_client.h), the media check,
// the header set of every ASR request and the readers of task replies and transcripts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cli_core/cli_result.h"
#include "cli_core/config.h"
#include "net/headers.h"
#include "net/http_client.h"
#include "service_client/service_client.h"

namespace corvane::cvcli {

class AsrClient : public ServiceClient {
 public:
  // validate_asr_service, the HTTP client, then the token source (its error passes unchanged).
  static CliResult<AsrClient> create(Config config, const ServiceClientDeps& deps);

  const AsrConfig& asr() const noexcept { return config().services.asr; }
  // The ASR access token (blocking); its error carries no request id.
  CliResult<std::string> access_token() const { return token(GatewayService::asr); }

 private:
  explicit AsrClient(ServiceClient base) : ServiceClient(std::move(base)) {}
};

// FILE_NOT_FOUND "音频文件不存在", FILE_READ_FAILED, FILE_TOO_LARGE, FILE_UNSUPPORTED_TYPE (wav,
// mp3, m4a, aac, ogg, flac, opus, mp4, mov, mkv, webm); no request id.
CliStatus check_media_file(const std::filesystem::path& path, std::uint64_t max_upload_mb);

// X-CV-Tool, X-CV-Tool-Version, then X-CV-Request-Id and X-CV-Source when their values are valid
// header values (left out otherwise). No Authorization.
net::Headers asr_request_headers(std::string_view request_id, std::string_view source);

// "{action}失败：{error}", "请确认集团 VPN/Ziti 已连接且 ASR 网关可访问", the request id.
CliError asr_unreachable_error(ErrorCode code, std::string_view action, const Error& error,
                               std::string_view request_id);

// The first of the top-level "task_id", "job_id", "id" that is a string.
std::optional<std::string> extract_task_id(const Json& reply);
// "status" when present, else "state"; lower-cased when a string.
std::optional<std::string> asr_task_status_text(const Json& reply);
// "error", "detail", "message" (first present), else "ASR 服务处理失败".
std::string asr_error_message(const Json& reply);
// The key in the reply, then its "result", "data", "transcription", "payload" objects; the first
// container that has it wins.
std::optional<Json> payload_field(const Json& reply, std::string_view key);
// The transcript of a result reply (empty when none is found).
std::string extract_transcript_text(const Json& reply);

}  // namespace corvane::cvcli
