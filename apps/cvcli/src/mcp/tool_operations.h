// The eight tool operations. Each takes its decoded record and ends in one tool outcome; none
// waits for an OCR or speech task. Every call except `capabilities` loads the configuration and
// builds its own service client.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "mcp/tool_records.h"
#include "mcp/tool_results.h"

namespace corvane::cvcli::mcp {

using ToolTask = boost::asio::awaitable<ToolOutcome>;

ToolTask tool_capabilities(CapabilitiesRequest request);
ToolTask tool_ocr_submit(OcrSubmitRequest request);
ToolTask tool_ocr_status(OcrTaskRequest request);
ToolTask tool_ocr_result(OcrResultRequest request);
ToolTask tool_asr_submit(AsrSubmitRequest request);
ToolTask tool_asr_status(AsrTaskRequest request);
ToolTask tool_asr_result(AsrResultRequest request);
ToolTask tool_asr_cancel(AsrTaskRequest request);

// The check every submit makes first, before the configuration is read: CONFIG_INVALID
// "{tool} 的 file_path 必须是绝对路径" for a path that is not absolute.
CliStatus require_absolute_file_path(std::string_view tool, std::string_view file_path);

}  // namespace corvane::cvcli::mcp
