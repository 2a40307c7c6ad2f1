#include "mcp/tool_operations.h"

#include <string>

#include "platform/machine.h"

namespace corvane::cvcli::mcp {
namespace {

// The service clients these tools call are not part of this build yet.
CliError tool_not_available(std::string_view tool) {
  return CliError(ErrorCode::UNKNOWN_ERROR, "此版本的 cvcli 尚未提供 MCP 工具：" + std::string(tool),
                  "请使用包含该工具的 cvcli 版本");
}

}  // namespace

CliStatus require_absolute_file_path(std::string_view tool, std::string_view file_path) {
  if (platform::is_absolute_path_text(file_path)) return {};
  return CliError(ErrorCode::CONFIG_INVALID, std::string(tool) + " 的 file_path 必须是绝对路径",
                  "请传入 Agent 已确认的本机绝对路径");
}

ToolTask tool_capabilities(CapabilitiesRequest /*request*/) { co_return tool_not_available("capabilities"); }

ToolTask tool_ocr_submit(OcrSubmitRequest request) {
  if (auto checked = require_absolute_file_path("ocr_submit", request.file_path); !checked) {
    co_return std::move(checked).error();
  }
  co_return tool_not_available("ocr_submit");
}

ToolTask tool_ocr_status(OcrTaskRequest request) {
  auto task_id = require_task_id(request.task_id);
  if (!task_id) co_return std::move(task_id).error();
  co_return tool_not_available("ocr_status");
}

ToolTask tool_ocr_result(OcrResultRequest request) {
  auto task_id = require_task_id(request.task_id);
  if (!task_id) co_return std::move(task_id).error();
  co_return tool_not_available("ocr_result");
}

ToolTask tool_asr_submit(AsrSubmitRequest request) {
  if (auto checked = require_absolute_file_path("asr_submit", request.file_path); !checked) {
    co_return std::move(checked).error();
  }
  co_return tool_not_available("asr_submit");
}

ToolTask tool_asr_status(AsrTaskRequest request) {
  auto task_id = require_task_id(request.task_id);
  if (!task_id) co_return std::move(task_id).error();
  co_return tool_not_available("asr_status");
}

ToolTask tool_asr_result(AsrResultRequest request) {
  auto task_id = require_task_id(request.task_id);
  if (!task_id) co_return std::move(task_id).error();
  co_return tool_not_available("asr_result");
}

ToolTask tool_asr_cancel(AsrTaskRequest request) {
  auto task_id = require_task_id(request.task_id);
  if (!task_id) co_return std::move(task_id).error();
  co_return tool_not_available("asr_cancel");
}

}  // namespace corvane::cvcli::mcp
