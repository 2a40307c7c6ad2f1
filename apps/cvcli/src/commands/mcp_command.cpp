#include "commands/mcp_command.h"

#include <string>

namespace corvane::cvcli {

CommandTask run_mcp_serve() { co_return command_not_available("cvcli mcp serve"); }

CliError mcp_serve_error(std::string_view error_text) {
  return CliError(ErrorCode::UNKNOWN_ERROR, "MCP stdio 服务失败：" + std::string(error_text),
                  "请重新启动 Agent 与 cvcli MCP 服务");
}

}  // namespace corvane::cvcli
