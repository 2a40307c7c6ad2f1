#include "commands/mcp_command.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/rfc3339.h"
#include "files/logging.h"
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

// How often the command looks whether the reader thread has finished serving.
constexpr std::chrono::milliseconds kServeEndPoll{50};

// What the reader thread hands back.
struct ServeState {
  std::optional<Result<mcp::McpServeEnd>> end;  // written before `finished` is set
  std::atomic<bool> finished{false};
};

}  // namespace

CommandTask run_mcp_serve() {
  const auto tools = mcp::build_mcp_tool_router();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<ServeState>();
  // Serves on a thread of its own (the reads block); the runtime's threads stay free for calls.
  std::thread reader([state, executor, tools] {
    const mcp::McpTransport transport = standard_transport();
    state->end.emplace(mcp::serve_mcp(executor, tools, transport));
    state->finished.store(true, std::memory_order_release);
  });
  asio::steady_timer poll(executor);
  while (!state->finished.load(std::memory_order_acquire)) {
    poll.expires_after(kServeEndPoll);
    boost::system::error_code ignored;
    co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  reader.join();
  const Result<mcp::McpServeEnd> end = std::move(*state->end);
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
