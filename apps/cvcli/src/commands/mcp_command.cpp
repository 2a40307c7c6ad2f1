#include "commands/mcp_command.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.h"
#include "base/rfc3339.h"
#include "mcp/mcp_server.h"
#include "standard_streams.h"

namespace corvane::cvcli {
namespace {

namespace asio = boost::asio;

LogLevel level_of(std::string_view level) {
  if (level == "WARN") return LogLevel::warn;
  if (level == "ERROR") return LogLevel::error;
  return LogLevel::info;
}

mcp::McpTransport standard_transport() {
  mcp::McpTransport transport;
  transport.read_line = []() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  transport.write_line = [](std::string_view line) {
    const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                         std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
    return written;
  };
  transport.log = [](std::string_view level, std::string_view message) {
    write_stream(stderr, format_log_line(rfc3339_now_micros_z(), level_of(level), "cvcli::mcp", message, {}, false));
  };
  return transport;
}

// Serves on a thread of its own (the reads block) and resumes the command when serving ends.
asio::awaitable<Result<mcp::McpServeEnd>> serve_on_reader_thread(std::shared_ptr<const mcp::ToolTable> tools) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<mcp::McpServeEnd>)>(
      [executor, tools](auto handler) mutable {
        std::thread([executor, tools, handler = std::move(handler)]() mutable {
          const mcp::McpTransport transport = standard_transport();
          Result<mcp::McpServeEnd> end = mcp::serve_mcp(executor, tools, transport);
          asio::post(executor, [handler = std::move(handler), end = std::move(end)]() mutable {
            std::move(handler)(std::move(end));
          });
        }).detach();
      },
      asio::use_awaitable);
}

}  // namespace

CommandTask run_mcp_serve() {
  auto tools = mcp::build_mcp_tool_router();
  Result<mcp::McpServeEnd> end = co_await serve_on_reader_thread(std::move(tools));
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
