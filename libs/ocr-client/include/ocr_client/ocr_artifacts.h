// What a finished or failed OCR task becomes for the user: the Markdown artifact chosen among a
// result's artifacts, and the failure envelope with its Markdown report.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cli_core/cli_error.h"
#include "cli_core/machine_records.h"

namespace corvane::cvcli {

// Four passes over `artifacts` in list order: base name "mineru.md", "full.md",
// "mineru_full.md", then a base name ending in ".md" or media_type "text/markdown". Returns the
// element's whole name (folder parts included).
std::optional<std::string> select_markdown_artifact(const Json& result);

// ASCII letters, digits and "-._~" stay; every other byte becomes "%XX" (upper-case).
std::string percent_encode_segment(std::string_view text);

// success false, a fresh request id, no task id, the input's file name (or "document"), empty
// file hash, the format name, no result, no warnings, the error's body.
OutputEnvelope ocr_failure_envelope(const std::filesystem::path& input, std::string_view format,
                                    const CliError& error);

// "# OCR 任务失败" and the five list lines of a failure envelope.
std::string render_ocr_report(const OutputEnvelope& envelope);

}  // namespace corvane::cvcli
