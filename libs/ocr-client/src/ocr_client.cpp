/*
 * Binds the shared service-client helpers to the OCR service: its file types, its user-facing
 * texts and the key names of its replies. Creation validates the settings before the base client
 * is built, and the readers take the first fitting key in the listed order.
 */
#include "ocr_client/ocr_client.h"

#include <algorithm>
#include <array>

namespace corvane::cvcli {
namespace {

constexpr std::array<std::string_view, 7> kDocumentTypes = {"pdf",  "png", "jpg", "jpeg",
                                                            "webp", "tif", "tiff"};

constexpr InputCheckTexts kDocumentCheckTexts{
    .not_found_message = "文件不存在",
    .not_found_suggestion = "请检查传入的文件路径",
    .not_a_file_suggestion = "请传入 PDF 或图片文件路径",
    .unsupported_suggestion = "请传入 PDF、PNG、JPG、WEBP 或 TIFF 文件",
};

}  // namespace

CliResult<OcrClient> OcrClient::create(Config config, const ServiceClientDeps& deps) {
  CVCLI_TRY_STATUS(validate_ocr_service(config));
  // `config` is moved away here, so the validation that reads it has to come first.
  CVCLI_TRY(ServiceClient base, build(std::move(config), deps));
  return OcrClient(std::move(base));
}

CliStatus check_document_file(const std::filesystem::path& path, std::uint64_t max_upload_mb) {
  return check_input_file(path, max_upload_mb, kDocumentTypes, kDocumentCheckTexts);
}

std::optional<std::string> job_status_text(const Json& reply) {
  return task_status_text(reply);
}

std::string job_error_message(const Json& reply) {
  // A key that is present wins even when null: {"detail":null,"error":"e"} gives "null".
  return first_present_text(reply, {"detail", "error", "message"}, "OCR 服务处理失败");
}

std::optional<std::string> extract_job_id(const Json& reply) {
  // Non-strings are passed over, so {"job_id":1,"task_id":"t"} gives "t"; an empty string still
  // counts as an id.
  return first_string_member(reply, {"job_id", "task_id", "id"});
}

}  // namespace corvane::cvcli
