#include "commands/mcp_command.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "base/rfc3339.h"
#include "files/logging.h"
#include "mcp/mcp_server.h"
#include "standard_streams.h"

namespace corvane::cvcli {
namespace {

LogLevel level_of(std::string_view level) {
  if (level == "WARN") return LogLevel::warn;
  if (level == "ERROR") return LogLevel::error;
  return LogLevel::info;
}

mcp::McpTransport standard_transport() {
  mcp::McpTransport transport;
  transport.read_line = []() -> std::optional<std::string> {
    return mcp::read_bounded_line(*std::cin.rdbuf());
  };
  transport.write_line = [](std::string_view line) {
    const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                         std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
    return written;
  };
  transport.log = [](std::string_view level, std::string_view message) {
    write_stream(stderr,
                 format_log_line(rfc3339_now_micros_z(), level_of(level), "cvcli::mcp", message, {}, false));
  };
  return transport;
}

}  // namespace

CommandTask run_mcp_serve() {
  const auto tools = mcp::build_mcp_tool_router();
  mcp::McpTransport transport = standard_transport();
  const mcp::McpServeOptions options;
  const Result<mcp::McpServeEnd> end =
      co_await mcp::serve_mcp_on_own_thread(tools, std::move(transport), options);
  if (!end) co_return mcp_serve_error(end.error().message());
  // Served to the end: calls that were cancelled or outlived the drain get no answer and are not
  // waited for, so the process ends now rather than when the runtime has run them out.
  exit_process(kExitSuccess);
  co_return CliStatus{};
}

CliError mcp_serve_error(std::string_view error_text) {
  return CliError(ErrorCode::UNKNOWN_ERROR, "MCP stdio 服务失败：" + std::string(error_text),
                  "请重新启动 Agent 与 cvcli MCP 服务");
}

}  // namespace corvane::cvcli
