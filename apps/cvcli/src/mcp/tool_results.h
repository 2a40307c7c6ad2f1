// What stands between a tool call and its answer: the task-id check of the five task tools and
// the tool-call result built from a tool's outcome.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "cli_core/cli_error.h"
#include "cli_core/cli_result.h"

namespace corvane::cvcli::mcp {

// A tool body's JSON value or its error.
using ToolOutcome = CliResult<Json>;

inline constexpr std::string_view kDecodeFailurePrefix = "failed to deserialize parameters: ";

// The id with Unicode white space stripped from both ends; CONFIG_INVALID when nothing is left.
CliResult<std::string> require_task_id(std::string_view task_id);

// The `tools/call` result: one compact text item and the same value as structured content, with
// `isError` set for a failure (whose value is {"error": <error body>, "success": false}).
Json tool_result_from(const ToolOutcome& outcome);

// The result of a call whose arguments did not decode: the one text item, no structured content.
Json decode_failure_result(std::string_view reason);

}  // namespace corvane::cvcli::mcp
