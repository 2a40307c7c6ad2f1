// The tool table of the MCP server: the eight tools, their descriptions and input schemas, and
// the road of one call from its `arguments` to its result.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"

namespace corvane::cvcli::mcp {

// A call's answer once its arguments are known: the `tools/call` result.
using ToolCallTask = boost::asio::awaitable<Json>;

struct ToolRoute {
  Json description;  // name, description, inputSchema
  // Decodes the arguments (absent or null: an empty object) and runs the tool; a decoding
  // failure becomes the "failed to deserialize parameters: " result without running anything.
  std::function<ToolCallTask(const Json* arguments)> call;
};

using ToolTable = std::map<std::string, ToolRoute>;

// Built once at start; shared read-only by every request.
std::shared_ptr<const ToolTable> build_mcp_tool_router();

// The table's descriptions sorted by name (byte order).
Json list_tools(const ToolTable& table);

}  // namespace corvane::cvcli::mcp
