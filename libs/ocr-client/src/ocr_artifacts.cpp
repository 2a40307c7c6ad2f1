/*
 * Chooses the Markdown artifact from a task result and turns an error into a failure envelope and
 * a Markdown report. The choice scans the list once per preference, so a better name late in the
 * list beats a weaker one near its start. The report is rendered from the envelope alone, which is
 * why the two show the same request id.
 */
#include "ocr_client/ocr_artifacts.h"

#include "net/percent_encoding.h"
#include "service_client/service_support.h"

namespace corvane::cvcli {
namespace {

// Cuts at the last slash of either kind: "a/full.md" gives "full.md" and "b\mineru.md" gives
// "mineru.md".
std::string_view base_name(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

bool pass_matches(int pass, const Json& element, std::string_view base) {
  switch (pass) {
    case 0:
      return base == "mineru.md";
    case 1:
      return base == "full.md";
    case 2:
      return base == "mineru_full.md";
    // The suffix test is case-sensitive, so "MINERU.MD" is accepted here just when its media_type
    // says Markdown.
    default: {
      if (base.ends_with(".md")) return true;
      auto type = element.find("media_type");
      return type != element.end() && type->is_string() && type->get<std::string>() == "text/markdown";
    }
  }
}

}  // namespace

std::optional<std::string> select_markdown_artifact(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  auto artifacts = result.find("artifacts");
  if (artifacts == result.end() || !artifacts->is_array() || artifacts->empty()) return std::nullopt;
  for (int pass = 0; pass < 4; ++pass) {
    for (const Json& element : *artifacts) {
      if (!element.is_object()) continue;
      auto name = element.find("name");
      if (name == element.end() || !name->is_string()) continue;
      const std::string& text = name->get_ref<const std::string&>();
      // An element without a string name was skipped above even if its media_type fits, because
      // the name is what the caller needs to build the download path.
      if (pass_matches(pass, element, base_name(text))) return text;
    }
  }
  return std::nullopt;
}

std::string percent_encode_segment(std::string_view text) {
  return net::percent_encode_path_segment(text);
}

OutputEnvelope ocr_failure_envelope(const std::filesystem::path& input, std::string_view format,
                                    const CliError& error) {
  OutputEnvelope envelope;
  envelope.success = false;
  // Drawn anew on every call and separate from any request id the error itself carries.
  envelope.request_id = new_request_id();
  envelope.source_file = file_display_name(input, "document");
  envelope.format = std::string(format);
  envelope.error = error_body_from(error);
  return envelope;
}

std::string render_ocr_report(const OutputEnvelope& envelope) {
  // An envelope without an error still renders, with these stand-by texts in the last three lines.
  const ErrorBody body =
      envelope.error.value_or(ErrorBody{"UNKNOWN_ERROR", "未知错误", "请稍后重试", std::nullopt});
  return "# OCR 任务失败\n\n- 文件名：" + envelope.source_file + "\n- 请求编号：" + envelope.request_id +
         "\n- 错误码：" + body.code + "\n- 原因：" + body.message + "\n- 建议：" + body.suggestion + "\n";
}

}  // namespace corvane::cvcli
