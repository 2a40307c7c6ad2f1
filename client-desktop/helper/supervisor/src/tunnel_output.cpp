/*
 * Turns the tunnel's piped output into log records and passes each line on to the readiness code.
 * spawn_output_reader starts a detached coroutine that reads bounded lines until the stream ends
 * or fails. The coroutine holds shared pointers to the pipe and the supervisor, which keeps both
 * alive for that long. split_log_lines applies the same line clean-up to a block of text already
 * in memory.
 */
#include "supervisor/tunnel_output.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.h"
#include "files/logging.h"
#include "platform/async_process.h"
#include "supervisor/bounded_line_reader.h"
#include "supervisor/readiness.h"

namespace corvane::helper {

namespace asio = boost::asio;

// Removes one line ending, LF before CR, then repairs the encoding before trimming, since the trim
// works on valid text.
std::string normalize_log_line(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  const std::string text = to_valid_utf8(bytes);
  return std::string(trim_unicode_whitespace(text));
}

// Blank lines are dropped and a tail without a line feed counts as a line: "a\r\n\n b" gives "a"
// and "b".
std::vector<std::string> split_log_lines(std::string_view chunk) {
  std::vector<std::string> lines;
  while (!chunk.empty()) {
    const auto feed = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, feed == std::string_view::npos ? chunk.size() : feed + 1);
    chunk.remove_prefix(piece.size());
    std::string line = normalize_log_line(piece);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

namespace {

// Reads the stream as it arrives: the reader waits on the event loop, so an idle tunnel costs
// no wake-ups.
asio::awaitable<void> forward_tunnel_output(std::string source,
                                            std::shared_ptr<platform::AsyncPipeReader> pipe,
                                            ObserverIdentity observer,
                                            std::shared_ptr<ZitiSupervisor> supervisor) {
  BufferedByteReader reader([pipe](std::span<char> buffer) { return pipe->read_some(buffer); });
  for (;;) {
    std::string line;
    Result<LineRead> read = co_await read_bounded_line(reader, line, kOutputLineLimit);
    if (!read) {
      log_warn("zet", source + " read error: " + read.error().message());
      co_return;
    }
    // Nothing consumed means the end of the stream. An empty line still consumes its line feed and
    // does not stop the loop.
    if (read->consumed == 0) co_return;
    if (read->overflow) {
      log_warn("zet", "discarded oversized native log record",
               {text_field("source", source), display_field("limit", kOutputLineLimit)});
      continue;
    }
    std::string text = normalize_log_line(line);
    log_info("zet", source + ": " + text);
    // Awaited before the next read, so the lines of one stream are recorded in order.
    co_await record_tunnel_output_line(supervisor, observer, std::move(text));
  }
}

}  // namespace

void spawn_output_reader(std::shared_ptr<ZitiSupervisor> supervisor, platform::PipeEnd pipe,
                         std::string source, ObserverIdentity observer) {
  // Fetched before the supervisor is moved into the coroutine's arguments below.
  auto executor = supervisor->dependencies().runtime.io;
  auto shared = std::make_shared<platform::AsyncPipeReader>(executor, std::move(pipe));
  asio::co_spawn(executor,
                 forward_tunnel_output(std::move(source), std::move(shared), observer, std::move(supervisor)),
                 asio::detached);
}

}  // namespace corvane::helper
