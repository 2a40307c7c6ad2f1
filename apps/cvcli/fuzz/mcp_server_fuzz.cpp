// cvcli's MCP server on any input: the lines of the text are the agent's messages (an initialize
// request first when the first byte is odd, so that most runs get past the opening), served to
// the end of the input with one quick tool.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "mcp/mcp_server.h"
#include "mcp/tool_results.h"

namespace {

using namespace corvane::cvcli::mcp;

ToolCallTask echo_tool(const corvane::Json* arguments) {
  co_return tool_result_from(ToolOutcome(arguments != nullptr ? *arguments : corvane::Json::object()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static boost::asio::thread_pool pool(2);
  static const auto tools = [] {
    auto table = std::make_shared<ToolTable>();
    table->emplace("echo", ToolRoute{corvane::Json{{"name", "echo"}}, &echo_tool});
    return std::shared_ptr<const ToolTable>(std::move(table));
  }();
  if (size == 0) return 0;
  std::vector<std::string> lines;
  if (data[0] % 2 == 1) {
    lines.emplace_back(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::size_t next = 0;
  McpTransport transport;
  transport.read_line = [&]() -> std::optional<std::string> {
    if (next >= lines.size()) return std::nullopt;
    return lines[next++];
  };
  transport.write_line = [](std::string_view) { return true; };
  transport.log = [](std::string_view, std::string_view) {};
  (void)serve_mcp(pool.get_executor(), tools, transport, McpServeOptions{std::chrono::milliseconds(2000)});
  return 0;
}
