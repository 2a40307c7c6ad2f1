/*
 * Reads the secure upload settings and carries one file through an encrypted upload for the OCR or
 * ASR service. The steps run in a fixed order: file length, keys, part size, access token,
 * session, local folder, upload. Local input is checked first, so an empty file, a malformed key
 * or an unusable part size ends the call before a token or session is requested. Both services
 * share this path and differ only in the table of codes and texts chosen at the start.
 */
#include "uploader/secure_upload.h"

#include "base/json.h"
#include "cli_core/config.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "uploader/upload_errors.h"

namespace corvane::uploader {
namespace {

using cvcli::CliError;
using cvcli::ErrorCode;

constexpr std::string_view kClientVersion = "0.5.7";

// The texts that differ between the two services.
struct ServiceTexts {
  // The code for key, part size, session and upload failures alike; an unreadable or empty file
  // and an uncreatable sessions folder have fixed codes of their own.
  ErrorCode submit_failed;
  std::string_view business_context;
  std::string_view fallback_name;
  std::string_view empty_file_suggestion;
  // Ends in a space because the key's name follows it; the failure texts end in a colon because
  // the cause's message follows them.
  std::string_view key_prefix;
  std::string_view key_suggestion;
  std::string_view auth_client_failed;
  std::string_view session_failed;
  std::string_view auth_suggestion;
  std::string_view upload_failed;
};

// A member left out of either table would be value-initialized, giving an empty text, so a new one
// has to be filled in for both services.
constexpr ServiceTexts kOcrTexts{
    .submit_failed = ErrorCode::OCR_SUBMIT_FAILED,
    .business_context = "ocr",
    .fallback_name = "document",
    .empty_file_suggestion = "请传入非空 PDF 或图片文件",
    .key_prefix = "安全上传 ",
    .key_suggestion = "请检查 OCR 网关上传配置",
    .auth_client_failed = "创建安全上传认证客户端失败：",
    .session_failed = "创建安全上传 session 失败：",
    .auth_suggestion = "请确认 OCR 上传认证服务可用",
    .upload_failed = "端到端加密上传失败：",
};

constexpr ServiceTexts kAsrTexts{
    .submit_failed = ErrorCode::ASR_SUBMIT_FAILED,
    .business_context = "asr",
    .fallback_name = "audio",
    .empty_file_suggestion = "请传入非空文件",
    .key_prefix = "ASR 安全上传 ",
    .key_suggestion = "请检查 ASR 网关上传配置",
    .auth_client_failed = "创建 ASR 安全上传认证客户端失败：",
    .session_failed = "创建 ASR 安全上传 session 失败：",
    .auth_suggestion = "请确认 ASR 上传认证服务可用",
    .upload_failed = "ASR 端到端加密上传失败：",
};

constexpr std::string_view kUploadSuggestion = "请确认网络可访问 COS 上传地址后重试";

std::string concat(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return s;
}

// Falls back when the name cannot be turned into UTF-8 or the path has no last component: an OCR
// input ending in a separator is named document.
std::string display_name(const std::filesystem::path& input, std::string_view fallback) {
  auto name = platform::path_to_utf8(input.filename());
  if (!name || name->empty()) return std::string(fallback);
  return *name;
}

}  // namespace

// Checks that the members are present and readable but does not decode the keys, so malformed hex
// passes here and is reported by secure_upload_file with the service's own code.
Result<SecureUploadConfig> parse_secure_upload_config(std::string_view json) {
  CORVANE_TRY(const OrderedJson document, parse_json_strict(json));
  CORVANE_TRY(JsonObjectReader reader, JsonObjectReader::make(document));
  SecureUploadConfig config;
  CORVANE_TRY(config.auth_url, reader.required_string("auth_url"));
  CORVANE_TRY(config.wrapping_key_hex, reader.required_string("wrapping_key_hex"));
  CORVANE_TRY(config.manifest_key_hex, reader.required_string("manifest_key_hex"));
  CORVANE_TRY(config.state_key_hex, reader.required_string("state_key_hex"));
  // Stays empty when the member is absent; the default is filled in at upload time.
  CORVANE_TRY(config.part_size, reader.optional_integer<std::uint64_t>("part_size"));
  return config;  // other members are skipped
}

cvcli::CliResult<UploadResult> secure_upload_file(UploadService service, const std::filesystem::path& input,
                                                  const UploadTokenSource& access_token,
                                                  const SecureUploadConfig& settings,
                                                  const SecureUploadOptions& options) {
  const ServiceTexts& t = service == UploadService::ocr ? kOcrTexts : kAsrTexts;
  const std::string filename = display_name(input, t.fallback_name);

  // 1. The file's length.
  auto metadata = platform::file_metadata(input);
  if (!metadata) {
    return CliError(ErrorCode::FILE_READ_FAILED,
                    concat("读取上传文件元数据失败：", metadata.error().message()), "请检查文件权限");
  }
  // Refused here because a session is requested for this very length.
  if (metadata->size == 0) {
    return CliError(ErrorCode::FILE_READ_FAILED, "上传文件为空", std::string(t.empty_file_suggestion));
  }

  // 2. The three upload keys, in this order; decoded keys are wiped when they go out of scope.
  UploadPlan plan;
  // Each row refers to a hex text in the settings and to its destination in the plan, so the loop
  // writes straight into the plan. The rows hold references, so both objects must outlive the
  // table.
  const struct {
    std::string_view name;
    const std::string& hex;
    SecretKey32& key;
  } keys[] = {{"wrapping key", settings.wrapping_key_hex, plan.wrapping_key},
              {"manifest key", settings.manifest_key_hex, plan.manifest_mac_key},
              {"state key", settings.state_key_hex, plan.state_mac_key}};
  // The first key that does not decode ends the call, and the message names it, so with two bad
  // keys only the earlier row is reported.
  for (const auto& k : keys) {
    auto decoded = decode_key_hex32(k.hex);
    if (!decoded) {
      return CliError(
          t.submit_failed,
          std::string(t.key_prefix) + std::string(k.name) + " 不合法：" + decoded.error().message(),
          std::string(t.key_suggestion));
    }
    k.key = std::move(*decoded);
  }

  // The part size is checked before a session is requested: an unusable one would only fail
  // in the pipeline, after the service had granted the session.
  const std::uint64_t part_size = settings.part_size.value_or(kDefaultPartSize);
  if (auto usable = check_part_size(part_size); !usable) {
    return CliError(t.submit_failed, concat(t.upload_failed, usable.error().message()),
                    std::string(kUploadSuggestion));
  }

  // 3. The upload session.
  CVCLI_TRY(std::string token, access_token());
  auto auth_client = UploadAuthClient::create(settings.auth_url, std::move(token), options.auth_timeout);
  if (!auth_client) {
    return CliError(t.submit_failed, concat(t.auth_client_failed, auth_client.error().message()),
                    std::string(t.auth_suggestion));
  }
  // The length sent is the one read in step 1.
  auto session = auth_client->create_upload_session(
      {metadata->size, std::nullopt, std::string(kClientVersion), std::string(t.business_context)});
  if (!session) {
    return CliError(t.submit_failed, concat(t.session_failed, session.error().message()),
                    std::string(t.auth_suggestion));
  }

  // 4. The sessions folder.
  CVCLI_TRY(const std::filesystem::path config_folder, cvcli::config_dir());
  // Both services keep their sessions in this one folder.
  const std::filesystem::path sessions = config_folder / "secure_upload_sessions";
  if (auto made = platform::create_dir_all(sessions); !made) {
    return CliError(ErrorCode::CONFIG_INVALID,
                    concat("创建安全上传 session 目录失败：", made.error().message()), "请检查用户目录权限");
  }

  // 5. The upload itself.
  auto upload_failed = [&](const Error& error) {
    // Shared by the target and pipeline failures, so both carry the service's code and the same
    // advice.
    return CliError(t.submit_failed, concat(t.upload_failed, error.message()),
                    std::string(kUploadSuggestion));
  };
  auto target = cos_target_from_session(*session, options.cos_endpoint);
  if (!target) {
    // The inner prefix is added first, so the message reads sink prefix, backend prefix, then the
    // cause, all behind the service's failure text.
    return upload_failed(
        with_prefix(kSinkPrefix, with_prefix(kObjectBackendPrefix, std::move(target).error())));
  }
  // The client takes over the target with its credentials and stays alive in this scope until the
  // upload has returned.
  const CosClient cos(std::move(*target), options.cos_timeouts);
  // The object key comes from the session, not from the local file name, which is used only for
  // the result.
  plan.object_key = session->object_key;
  plan.session_folder = sessions;
  plan.part_size = part_size;
  // The plan is moved in together with its decoded keys, so nothing after this call may read it.
  auto outcome = run_encrypted_upload(input, std::move(plan), cos);
  if (!outcome) return upload_failed(outcome.error());

  // 6. The result the submit request carries.
  return upload_result_of(*outcome, filename);
}

}  // namespace corvane::uploader
