// The MCP server over a line transport: JSON-RPC 2.0 messages, one per line, the opening
// handshake, the answer to every method, tool calls run concurrently on the runtime, and the
// end when the input ends.
//
// The caller's thread reads and dispatches; tool calls run as tasks on the executor and write
// their answers when they complete, so answers may come out of request order. Every line goes
// through one writer, so lines never interleave.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "mcp/tool_router.h"

namespace corvane::cvcli::mcp {

inline constexpr std::string_view kDefaultProtocolVersion = "2025-11-25";
inline constexpr std::string_view kProtocolVersion20260728 = "2026-07-28";
// Known protocol versions, oldest first.
inline constexpr std::string_view kKnownProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                              "2025-11-25", "2026-07-28"};

// The server information of every session, with `protocolVersion` = `version`.
OrderedJson mcp_server_info(std::string_view version = kDefaultProtocolVersion);

// The longest message line the server reads; a longer one is answered as a parse error and
// skipped without being kept in memory.
inline constexpr std::size_t kMaxMcpLineBytes = 4u * 1024 * 1024;

struct McpTransport {
  // The next line without its line end; nothing at the end of the input (or when it breaks). A
  // line longer than `kMaxMcpLineBytes` comes cut to `kMaxMcpLineBytes` + 1 bytes, the rest of it
  // skipped (see `read_bounded_line`).
  std::function<std::optional<std::string>()> read_line;
  // Writes one line (a line feed is added); false when it could not be written.
  std::function<bool(std::string_view)> write_line;
  // A diagnostic line (never on the MCP output).
  std::function<void(std::string_view level, std::string_view message)> log;
};

struct McpServeOptions {
  // How long answers still in flight may take once the input has ended.
  std::chrono::milliseconds drain_timeout{5000};
  // The longest wait of `serve_mcp_on_own_thread` between two looks at its serving thread; the
  // thread's end wakes it at once, this only bounds each wait.
  std::chrono::milliseconds end_recheck{1000};
};

struct McpServeEnd {
  bool drain_timed_out = false;
};

// Reads one line from `input` as `McpTransport::read_line` hands it over: without its line end
// (LF or CR LF), cut to `max_bytes` + 1 bytes when longer, whose remainder is read and dropped.
// Nothing at the end of the input.
std::optional<std::string> read_bounded_line(std::streambuf& input, std::size_t max_bytes = kMaxMcpLineBytes);

// Serves until the input ends. Fails only while opening: input that ends before `initialize`
// ("connection closed: initialize request"), another message first ("expect initialized request,
// but received: {message}"), or an initialize answer that cannot be written.
Result<McpServeEnd> serve_mcp(const boost::asio::any_io_executor& executor,
                              std::shared_ptr<const ToolTable> tools, const McpTransport& transport,
                              const McpServeOptions& options = {});

// `serve_mcp` on a thread of its own (its reads block, so the runtime's threads stay free for the
// calls it starts on the caller's executor), awaited: completes as soon as serving has ended.
boost::asio::awaitable<Result<McpServeEnd>> serve_mcp_on_own_thread(std::shared_ptr<const ToolTable> tools,
                                                                    McpTransport transport,
                                                                    McpServeOptions options);

}  // namespace corvane::cvcli::mcp
