// Where command results go: the `--output` file writer, the failure report that a failed OCR
// command leaves in that file, and the speech-recognition result in its three formats.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cli_core/cli_result.h"
#include "cli_core/value_enums.h"

namespace corvane::cvcli {

// Creates or truncates the file and writes the text exactly (no line feed added, parent folders
// not created). FILE_READ_FAILED "写入输出文件失败：{e}" / "请检查输出路径权限".
CliStatus write_output_file(const std::filesystem::path& path, std::string_view text);

// Without an output path: prints the text and a line feed. Otherwise writes the text to the file
// and then prints the notice (nothing is printed when the write fails).
CliStatus print_or_write(const std::string& text, const std::optional<std::filesystem::path>& output,
                         const std::string& notice);

// Elapsed seconds with exactly one decimal, e.g. "12.3".
std::string elapsed_one_decimal(std::chrono::steady_clock::duration elapsed);

// What an OCR command keeps for its failure report.
struct OcrOutputContext {
  std::filesystem::path input;
  std::string format;  // "json" or "markdown"
};

// Without an output path: the error unchanged. Otherwise writes the failure envelope (JSON, or
// the Markdown report when the format is "markdown") and returns the error, or the write error.
CliError write_ocr_result(const OcrOutputContext& context, const std::optional<std::filesystem::path>& output,
                          CliError error);

// The record a speech result is rendered with (empty texts when none is known).
struct AsrRenderContext {
  std::string task_id;
  std::string source_file;
  std::string request_id;
};

// json: the pretty value object {error, format, request_id, result, source_file, success,
// task_id}; text: the transcript; markdown: the "# ASR 识别结果" report.
std::string render_asr_markdown(const Json& result, AsrOutputFormat format, const AsrRenderContext& context);

}  // namespace corvane::cvcli
