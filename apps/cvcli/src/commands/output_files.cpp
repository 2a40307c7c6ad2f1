/*
 * Delivers command results: text goes to standard output or to the output file, and a failed OCR
 * command can leave a report in that file. The remaining functions only render text and touch no
 * stream or file. A file is written before anything is announced, and a failed write comes back as
 * an error.
 */
#include "commands/output_files.h"

#include "asr_client/asr_client.h"
#include "ocr_client/ocr_artifacts.h"
#include "platform/file_system.h"
#include "standard_streams.h"

#include <cstdio>

namespace corvane::cvcli {

CliStatus write_output_file(const std::filesystem::path& path, std::string_view text) {
  if (auto written = platform::write_file(path, text); !written) {
    return CliError(ErrorCode::FILE_READ_FAILED, "写入输出文件失败：" + written.error().message(),
                    "请检查输出路径权限");
  }
  return {};
}

CliStatus print_or_write(const std::string& text, const std::optional<std::filesystem::path>& output,
                         const std::string& notice) {
  if (!output) {
    write_stream(stdout, text + "\n");
    return {};
  }
  CVCLI_TRY_STATUS(write_output_file(*output, text));
  write_stream(stdout, notice);
  return {};
}

std::string elapsed_one_decimal(std::chrono::steady_clock::duration elapsed) {
  char text[64];
  // Rounded, not cut off: 75.26 seconds gives 75.3.
  std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(elapsed).count());
  return text;
}

CliError write_ocr_result(const OcrOutputContext& context, const std::optional<std::filesystem::path>& output,
                          CliError error) {
  if (!output) return error;
  const OutputEnvelope envelope = ocr_failure_envelope(context.input, context.format, error);
  // Any format other than the exact word markdown gives the JSON envelope.
  const std::string text =
      context.format == "markdown" ? render_ocr_report(envelope) : serialize_output_envelope(envelope);
  // A failed write hides the original error from the caller.
  if (auto written = write_output_file(*output, text); !written) return std::move(written).error();
  return error;
}

std::string render_asr_markdown(const Json& result, AsrOutputFormat format, const AsrRenderContext& context) {
  switch (format) {
    case AsrOutputFormat::text:
      return extract_transcript_text(result);
    case AsrOutputFormat::markdown:
      // An empty context text leaves its line with the label alone.
      return "# ASR 识别结果\n\n- 文件名：" + context.source_file + "\n- 任务编号：" + context.task_id +
             "\n- 请求编号：" + context.request_id + "\n- 状态：成功\n\n---\n\n## 转写正文\n\n" +
             extract_transcript_text(result) + "\n";
    case AsrOutputFormat::json:
      // Leaves the switch for the JSON object below, which a value outside the enumeration would
      // reach too.
      break;
  }
  // success and error are fixed values, so this suits a finished result only.
  return to_pretty_json(Json{{"error", nullptr},
                             {"format", "json"},
                             {"request_id", context.request_id},
                             {"result", result},
                             {"source_file", context.source_file},
                             {"success", true},
                             {"task_id", context.task_id}});
}

}  // namespace corvane::cvcli
