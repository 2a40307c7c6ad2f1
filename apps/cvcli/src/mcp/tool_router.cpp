/*
 * Builds the table that leads from a tool's name to its published entry and its call function, and
 * lists those entries. Each registration ties a record's schema and decoder to one operation, and
 * the call function made from them decodes, runs the operation and wraps its outcome. The record
 * type vanishes behind `std::function`, so tools with different parameters share one table.
 */
#include "mcp/tool_router.h"

#include <vector>

#include "mcp/tool_operations.h"

namespace corvane::cvcli::mcp {
namespace {

template <typename Record>
using Decoder = Result<Record> (*)(const Json*);
template <typename Record>
using Operation = ToolTask (*)(Record);

// Both pointers must name the same `Record`, so pairing a decoder with another record's operation
// does not compile. The `ToolRecord` value given to `add_tool` has no such check and must be
// matched by hand.
template <typename Record>
std::function<ToolCallTask(const Json*)> route_call(Decoder<Record> decode, Operation<Record> operation) {
  // A coroutine lambda reads its captures through the closure, so the route must outlive the
  // running call. The body starts only when awaited, so `arguments` must still be valid then.
  return [decode, operation](const Json* arguments) -> ToolCallTask {
    Result<Record> record = decode(arguments);
    if (!record) co_return decode_failure_result(record.error().message());
    ToolOutcome outcome = co_await operation(std::move(*record));
    co_return tool_result_from(outcome);
  };
}

template <typename Record>
void add_tool(ToolTable& table, std::string name, std::string description, ToolRecord record,
              Decoder<Record> decode, Operation<Record> operation) {
  Json entry = Json::object();
  // Copied, not moved: the name is needed again as the table's key.
  entry["name"] = name;
  entry["description"] = std::move(description);
  entry["inputSchema"] = tool_input_schema(record);
  table.emplace(std::move(name), ToolRoute{std::move(entry), route_call(decode, operation)});
}

}  // namespace

std::shared_ptr<const ToolTable> build_mcp_tool_router() {
  auto table = std::make_shared<ToolTable>();
  add_tool(*table, "capabilities", "Return implemented cvcli capabilities and contracts.",
           ToolRecord::capabilities, &decode_capabilities_request, &tool_capabilities);
  add_tool(
      *table, "ocr_submit",
      "Encrypt and upload a local document, then submit an asynchronous OCR task. Returns task_id without "
      "waiting for OCR processing.",
      ToolRecord::ocr_submit, &decode_ocr_submit_request, &tool_ocr_submit);
  add_tool(*table, "ocr_status", "Query an existing OCR task without resubmitting the source file.",
           ToolRecord::ocr_task, &decode_ocr_task_request, &tool_ocr_status);
  add_tool(*table, "ocr_result", "Download the authoritative result for a completed OCR task.",
           ToolRecord::ocr_result, &decode_ocr_result_request, &tool_ocr_result);
  add_tool(
      *table, "asr_submit",
      "Encrypt and upload a local audio or video file, then submit an asynchronous ASR task. Returns task_id "
      "without waiting for transcription.",
      ToolRecord::asr_submit, &decode_asr_submit_request, &tool_asr_submit);
  add_tool(*table, "asr_status", "Query an existing ASR task without resubmitting the source file.",
           ToolRecord::asr_task, &decode_asr_task_request, &tool_asr_status);
  add_tool(*table, "asr_result", "Return the result for a completed ASR task as JSON, text, or Markdown.",
           ToolRecord::asr_result, &decode_asr_result_request, &tool_asr_result);
  // Cancelling takes the same record as `asr_status`, a task id alone, and so shares its decoder
  // and schema.
  add_tool(*table, "asr_cancel", "Cancel an existing ASR task.", ToolRecord::asr_task,
           &decode_asr_task_request, &tool_asr_cancel);
  return table;
}

Json list_tools(const ToolTable& table) {
  // std::map keeps the names in ascending byte order.
  Json tools = Json::array();
  for (const auto& [name, route] : table) tools.push_back(route.description);
  return tools;
}

}  // namespace corvane::cvcli::mcp
