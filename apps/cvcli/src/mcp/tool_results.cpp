/*
 * Builds the `tools/call` result from a tool's outcome or from a decoding failure, and checks task
 * ids. Both results get their text item and `isError` from one helper.
 */
#include "mcp/tool_results.h"

#include "base/utf8.h"
#include "cli_core/machine_records.h"

namespace corvane::cvcli::mcp {
namespace {

Json text_result(std::string text, bool is_error) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  result["isError"] = is_error;
  return result;
}

}  // namespace

CliResult<std::string> require_task_id(std::string_view task_id) {
  // An id of blanks alone is refused like an empty one; " T1 " comes back as "T1".
  std::string stripped = std::string(trim_unicode_whitespace(task_id));
  if (stripped.empty()) {
    return CliError(ErrorCode::CONFIG_INVALID, "MCP 参数缺少非空字符串 task_id",
                    "请按照 tools/list 返回的 inputSchema 修正参数");
  }
  return stripped;
}

Json tool_result_from(const ToolOutcome& outcome) {
  Json value;
  if (outcome) {
    value = *outcome;
  } else {
    value = Json::object();
    value["error"] = serialize_error_body_value(error_body_from(outcome.error()));
    value["success"] = false;
  }
  // The text must be serialized before the next line moves `value` away; then both forms carry the
  // same JSON.
  Json result = text_result(to_compact_json(value), !outcome.ok());
  result["structuredContent"] = std::move(value);
  return result;
}

Json decode_failure_result(std::string_view reason) {
  return text_result(std::string(kDecodeFailurePrefix) + std::string(reason), true);
}

}  // namespace corvane::cvcli::mcp
