/*
 * Supplies the built-in settings, finds the tool's folders and decides whether a configuration is
 * complete enough to build a client. The folder functions start from an environment variable and
 * only join path parts; a failure to find the base folder travels up as CONFIG_INVALID. The
 * validators treat a value of nothing but white space as missing, and both service checks run the
 * sign-in check first. The token resources are computed from the sign-in section, with the service
 * audiences as the fallback.
 */
#include "cli_core/config.h"

#include <optional>

#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/machine.h"

namespace corvane::cvcli {
namespace {

constexpr std::string_view kToolFolder = "CVCLI";
constexpr std::string_view kConfigFileName = "config.toml";
constexpr std::string_view kUserEnvironmentSuggestion = "请检查当前系统用户环境是否完整";
constexpr std::string_view kAuthMissingMessage = "Logto issuer 或 client_id 缺失";
constexpr std::string_view kAuthMissingSuggestion =
    "请在配置文件或环境变量中设置 auth.issuer 和 auth.client_id";

// A folder variable such as APPDATA, as a path of this machine (a Windows path text is mapped
// into the simulated machine; a host path stays as it is). An empty value counts as unset, as on
// Windows, where a variable cannot hold the empty string.
std::optional<std::filesystem::path> folder_variable(std::string_view name) {
  auto value = platform::get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return platform::host_path(*value);
}

}  // namespace

bool is_blank(std::string_view text) {
  return trim_unicode_whitespace(text).empty();
}

// `config.toml` has to write all eight of these keys, so these values never fill gaps in a parsed
// `[services.ocr]` table.
OcrConfig OcrConfig::defaults() {
  OcrConfig ocr;
  ocr.base_url = std::string(kBuiltinOcrBaseUrl);
  ocr.health_path = "/health";
  ocr.submit_path = "/v1/documents";
  ocr.status_path = "/v1/jobs/{task_id}";
  ocr.result_path = "/v1/results/{task_id}";
  ocr.max_upload_mb = 500;
  ocr.poll_interval_seconds = 2;
  ocr.task_timeout_seconds = 600;
  return ocr;
}

// The file reader starts from this record, so changing a value here also changes the result for
// every `config.toml` that leaves that key out.
AsrConfig AsrConfig::defaults() {
  AsrConfig asr;
  asr.base_url = std::string(kBuiltinAsrBaseUrl);
  asr.audience = std::string(kBuiltinAsrAudience);
  asr.health_path = "/healthz";
  asr.upload_config_path = "/api/v1/upload/config";
  asr.submit_path = "/api/v1/tasks/transcribe-cos";
  asr.status_path = "/api/v1/tasks/{task_id}";
  asr.result_path = "/api/v1/tasks/{task_id}/result";
  asr.cancel_path = "/api/v1/tasks/{task_id}/cancel";
  asr.max_upload_mb = 2048;
  asr.task_timeout_seconds = 7200;
  return asr;
}

// `auth.resources` stays empty on purpose of the fallback in `effective_auth_resources`, which
// then derives the "ocr" and "asr" entries from the two audiences. The environment label set here
// is also what a file without `environment` gets.
Config Config::defaults() {
  Config config;
  config.environment = "production";
  config.auth.issuer = std::string(kBuiltinIssuer);
  config.auth.client_id = std::string(kBuiltinClientId);
  config.auth.redirect_ports = {19826, 19827, 19828};
  config.auth.audience = std::string(kBuiltinOcrAudience);
  config.auth.scopes = {"openid", "profile", "offline_access"};
  config.services.ocr = OcrConfig::defaults();
  config.services.asr = AsrConfig::defaults();
  config.network.timeout_seconds = 30;
  config.output.default_format = "json";
  return config;
}

CliResult<std::filesystem::path> config_dir() {
  auto appdata = folder_variable("APPDATA");
  if (!appdata) {
    return CliError(ErrorCode::CONFIG_INVALID, "无法定位 APPDATA 目录",
                    std::string(kUserEnvironmentSuggestion));
  }
  return *appdata / kToolFolder;
}

CliResult<std::filesystem::path> config_file_path() {
  CVCLI_TRY(auto dir, config_dir());
  return dir / kConfigFileName;
}

CliResult<std::filesystem::path> local_data_dir() {
  auto local = folder_variable("LOCALAPPDATA");
  if (!local) {
    return CliError(ErrorCode::CONFIG_INVALID, "无法定位 LOCALAPPDATA 目录",
                    std::string(kUserEnvironmentSuggestion));
  }
  return *local / kToolFolder;
}

// The fallback applies only to an empty list: if entries are configured but all are disabled, the
// result is empty. Configured order is kept, and names are compared exactly, without trimming.
std::vector<AuthResourceConfig> effective_auth_resources(const Config& config) {
  // A copy, so that entries can be moved out below while the caller's configuration stays
  // untouched.
  std::vector<AuthResourceConfig> source = config.auth.resources;
  if (source.empty()) {
    source.push_back({"ocr", config.auth.audience, true});
    source.push_back({"asr", config.services.asr.audience, true});
  }
  std::vector<AuthResourceConfig> retained;
  for (auto& entry : source) {
    // Unusable entries are dropped before the duplicate test, so they do not claim their name: a
    // disabled "ocr" followed by an enabled "ocr" keeps the second, while two usable "ocr" entries
    // keep the first.
    if (!entry.enabled || is_blank(entry.name) || is_blank(entry.audience)) continue;
    bool seen = false;
    for (const auto& kept : retained) seen = seen || kept.name == entry.name;
    if (seen) continue;
    retained.push_back(std::move(entry));
  }
  return retained;
}

CliStatus validate_auth_config(const Config& config) {
  if (is_blank(config.auth.issuer) || is_blank(config.auth.client_id)) {
    return CliError(ErrorCode::CONFIG_MISSING, std::string(kAuthMissingMessage),
                    std::string(kAuthMissingSuggestion));
  }
  return {};
}

CliStatus validate_ocr_service(const Config& config) {
  // Runs first, so with both a blank issuer and a blank service address the user is told about the
  // sign-in settings.
  CVCLI_TRY_STATUS(validate_auth_config(config));
  if (is_blank(config.services.ocr.base_url)) {
    return CliError(ErrorCode::CONFIG_MISSING, "OCR 服务地址未配置",
                    "请设置 CVCLI_OCR_BASE_URL，或联系管理员安装默认生产配置");
  }
  return {};
}

CliStatus validate_asr_service(const Config& config) {
  CVCLI_TRY_STATUS(validate_auth_config(config));
  if (is_blank(config.services.asr.base_url) || is_blank(config.services.asr.audience)) {
    return CliError(ErrorCode::CONFIG_MISSING, "ASR 服务地址或 audience 未配置",
                    "请设置 CVCLI_ASR_BASE_URL/CVCLI_ASR_AUDIENCE，或使用默认生产配置");
  }
  return {};
}

}  // namespace corvane::cvcli
