// The parameter records of the MCP tools: their fields, defaults and enumerations, the strict
// decoding of a tool call's `arguments` object into them, and the input schema each record
// publishes. One field table per record drives both the decoder and the schema.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace corvane::cvcli::mcp {

enum class McpOutputFormat : std::uint8_t { json, markdown };
enum class McpAsrOutputFormat : std::uint8_t { json, text, markdown };
enum class McpAsrSpeakerBackend : std::uint8_t { campplus, pyannote, three_d_speaker };
enum class McpAsrSegmentSource : std::uint8_t { auto_detect, asr, firered_vad, modelscope_vad };

std::string_view mcp_output_format_name(McpOutputFormat value);
std::string_view mcp_asr_output_format_name(McpAsrOutputFormat value);
std::string_view mcp_asr_speaker_backend_name(McpAsrSpeakerBackend value);
std::string_view mcp_asr_segment_source_name(McpAsrSegmentSource value);

struct CapabilitiesRequest {
  bool include_planned = false;
};
struct OcrSubmitRequest {
  std::string file_path;
  McpOutputFormat format = McpOutputFormat::json;
};
struct OcrTaskRequest {
  std::string task_id;
};
struct OcrResultRequest {
  std::string task_id;
  McpOutputFormat format = McpOutputFormat::json;
};
struct AsrSubmitRequest {
  std::string file_path;
  bool speaker = true;
  McpAsrSpeakerBackend speaker_backend = McpAsrSpeakerBackend::campplus;
  McpAsrSegmentSource segment_source = McpAsrSegmentSource::auto_detect;
  std::uint16_t num_speakers = 0;
  bool enable_lid = false;
};
struct AsrTaskRequest {
  std::string task_id;
};
struct AsrResultRequest {
  std::string task_id;
  McpAsrOutputFormat format = McpAsrOutputFormat::json;
};

// The seven records, in the order of the tool catalogue's first use.
enum class ToolRecord : std::uint8_t {
  capabilities,
  ocr_submit,
  ocr_task,
  ocr_result,
  asr_submit,
  asr_task,
  asr_result,
};

// Decoding of each record from the call's `arguments` (absent or null: an empty object). The
// error text is the reason alone, e.g. "missing field `task_id`"; members are examined in
// ascending byte order of their keys and the first fault wins.
Result<CapabilitiesRequest> decode_capabilities_request(const Json* arguments);
Result<OcrSubmitRequest> decode_ocr_submit_request(const Json* arguments);
Result<OcrTaskRequest> decode_ocr_task_request(const Json* arguments);
Result<OcrResultRequest> decode_ocr_result_request(const Json* arguments);
Result<AsrSubmitRequest> decode_asr_submit_request(const Json* arguments);
Result<AsrTaskRequest> decode_asr_task_request(const Json* arguments);
Result<AsrResultRequest> decode_asr_result_request(const Json* arguments);

// The record's input schema (built on first use, then shared; keys print in ascending order).
const Json& tool_input_schema(ToolRecord record);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names_text(const std::vector<std::string_view>& names);

}  // namespace corvane::cvcli::mcp
