/*
 * Sends one JSON command to the helper over its control pipe and returns the first line of the
 * answer together with the server's process id. Each exchange opens its own stream, checks who
 * serves it before writing, reads up to a newline and closes. An operation limit surrounds the
 * whole exchange, and bare commands listed as idempotent get one retry. Callers sort failures by
 * phrases in the error text, so the wording of the messages built here is part of the logic and
 * must change together with the classifiers at the end.
 */
#include "helper_client/helper_pipe_client.h"

#include <array>
#include <span>

#include <boost/asio/this_coro.hpp>

#include "base/utf8.h"
#include "control_pipe/protocol.h"
#include "helper_client/helper_client_timings.h"
#include "helper_client/helper_components.h"
#include "platform/file_system.h"
#include "platform/named_pipe.h"
#include "platform/os_error.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An open error outside this list ends the exchange at once instead of being retried.
constexpr std::array<int, 6> kRetryableConnectCodes = {
    platform::os_error::kFileNotFound, platform::os_error::kBrokenPipe,
    platform::os_error::kBadPipe,      platform::os_error::kPipeBusy,
    platform::os_error::kNoData,       platform::os_error::kPipeNotConnected};

bool retryable_connect_error(const Error& error) {
  for (int code : kRetryableConnectCodes) {
    if (error.is_os(code)) return true;
  }
  return false;
}

std::string limit_text(milliseconds limit) {
  return std::to_string(limit.count()) + "ms";
}

// The connect, write and reply phases each have their own limit, and there is none here for the
// total. The strings are taken by value so that the coroutine frame owns them across suspensions.
asio::awaitable<Result<HelperPipeReply>> exchange_unbounded(std::string bytes, std::string cmd,
                                                            milliseconds limit) {
  const auto timings = helper_client_timings();
  auto executor = co_await asio::this_coro::executor;

  // Connect, retrying the transient pipe states within the connect window; a server that went
  // away before it could be checked is one of them.
  const auto connect_deadline = Clock::now() + timings.connect_window;
  std::optional<platform::PipeStream> stream;
  while (!stream) {
    auto opened = platform::open_pipe(executor, helper::kControlPipeName);
    Status failure;
    if (opened) {
      // The check comes before the first write, so a request is not sent to a server that fails
      // it.
      Status trusted = check_helper_pipe_server(*opened);
      if (trusted) {
        stream.emplace(std::move(*opened));
        break;
      }
      opened->close();
      // Only a check failure with this code is retried. A server that was inspected and found to
      // be wrong yields an error built from text alone, which ends the exchange.
      if (!trusted.error().is_os(platform::os_error::kInvalidParameter))
        co_return Error("Failed to connect to helper pipe: " + trusted.error().message());
      failure = std::move(trusted);
    } else {
      if (!retryable_connect_error(opened.error()))
        co_return Error("Failed to connect to helper pipe: " + opened.error().message());
      failure = std::move(opened).error();
    }
    // The window is tested after a failed attempt, so at least one attempt is made even when the
    // window is zero.
    if (Clock::now() >= connect_deadline) {
      co_return Error("Failed to connect to helper pipe (timeout): " + failure.error().message());
    }
    co_await sleep_for(timings.connect_retry_interval);
  }

  // Write the whole request within the write limit.
  auto written = co_await stream->write_all(bytes, timings.write_limit);
  if (!written) {
    if (written.error().is_os(platform::os_error::kTimeout)) co_return Error("IPC write timeout");
    co_return Error("IPC write failed: " + written.error().message());
  }

  // Read the first line within the limit, counted from the end of the write.
  const auto reply_deadline = Clock::now() + limit;
  const std::string timed_out = "IPC " + cmd + " response timed out after " + limit_text(limit);
  std::string buffer;
  std::array<char, kHelperReadChunk> chunk{};
  for (;;) {
    // Rounded up: a read must not give up before the reply deadline. Rounded down, it would end
    // up to a millisecond early and so before the operation limit, which starts earlier and is
    // meant to fall due first; the exchange would then end with the response time-out, which is
    // not retried, instead of the operation time-out, which is.
    const auto left = std::chrono::ceil<milliseconds>(reply_deadline - Clock::now());
    if (left.count() <= 0) co_return Error(timed_out);
    chunk.fill('\0');
    auto read = co_await stream->read_some(std::span<char>(chunk.data(), chunk.size()), left);
    if (!read) {
      if (read.error().is_os(platform::os_error::kTimeout)) co_return Error(timed_out);
      co_return Error("IPC " + cmd + " response read failed: " + read.error().message());
    }
    // Zero bytes means the server closed its end. Both messages count as transient, so an
    // idempotent command is retried in either case.
    if (*read == 0) {
      if (!buffer.empty()) co_return Error("Helper closed " + cmd + " IPC with an incomplete response");
      co_return Error("Helper closed " + cmd + " IPC before sending a response");
    }
    buffer.append(chunk.data(), *read);
    const auto newline = buffer.find('\n');
    if (newline == std::string::npos) {
      // A buffer of exactly the limit may still go on, because the next byte can be the newline
      // that completes a line of permitted length.
      if (buffer.size() > kHelperReplyLimit) {
        co_return Error("IPC " + cmd + " response exceeds " + std::to_string(kHelperReplyLimit) + " bytes");
      }
      continue;
    }
    // The newline can arrive in the same chunk that carries the line past the limit, so the length
    // is tested here too. The newline itself is not counted, but a carriage return before it is.
    if (newline > kHelperReplyLimit) {
      co_return Error("IPC " + cmd + " response exceeds " + std::to_string(kHelperReplyLimit) + " bytes");
    }
    // One reply line belongs to one request; bytes after the first newline are dropped with the
    // stream.
    std::string line = buffer.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) co_return Error("IPC " + cmd + " response is not valid UTF-8");
    HelperPipeReply reply{std::move(line), stream->peer().pid};
    stream->close();
    co_return reply;
  }
}

Json bare_command(const std::string& cmd) {
  Json request = Json::object();
  request["cmd"] = cmd;
  return request;
}

}  // namespace

// A JSON string cannot contain a raw line break, so the trailing newline unambiguously ends the
// request.
std::string helper_request_bytes(const Json& request) {
  return to_compact_json(request) + "\n";
}

// Account and image must both match. The current user's account counts only while
// helper_server_own_account_accepted allows it, and an image comparison that fails is treated as a
// mismatch.
Status check_helper_pipe_server(const platform::PipeStream& stream) {
  auto server = stream.server_process();
  if (!server) return server.error().context("the pipe's server cannot be checked");
  const auto installed = platform::same_file(server->image_path, helper_server_image());
  const bool account =
      server->system_account || (server->current_account && helper_server_own_account_accepted());
  if (account && installed && *installed) return {};
  return Error("the pipe is not served by the installed helper: process " + std::to_string(server->pid) +
               " of account " + server->account + " runs " + server->image_path.string());
}

// The request size includes the trailing newline. The same limit is used twice: here it starts
// before the connect, inside it starts again after the write, so this one normally falls due first
// and gives the "operation timed out" text.
asio::awaitable<Result<HelperPipeReply>> helper_pipe_exchange_with_peer(milliseconds limit, Json request,
                                                                        std::string cmd) {
  std::string bytes = helper_request_bytes(request);
  if (bytes.size() > kHelperRequestLimit) {
    co_return Error("IPC " + cmd + " request exceeds " + std::to_string(kHelperRequestLimit) + " bytes");
  }
  auto outcome = co_await within(limit, exchange_unbounded(std::move(bytes), cmd, limit));
  if (!outcome) co_return Error("IPC " + cmd + " operation timed out after " + limit_text(limit));
  co_return std::move(*outcome);
}

asio::awaitable<Result<std::string>> helper_pipe_exchange(milliseconds limit, Json request, std::string cmd) {
  auto reply = co_await helper_pipe_exchange_with_peer(limit, std::move(request), std::move(cmd));
  if (!reply) co_return std::move(reply).error();
  co_return std::move(reply->line);
}

// At most two attempts are made. Commands outside the idempotent list are sent once, because a
// lost reply does not show whether the helper acted. An error that is not transient is returned
// unchanged.
asio::awaitable<Result<HelperPipeReply>> helper_ipc_request_with_peer(std::string cmd) {
  const auto timings = helper_client_timings();
  const bool idempotent = is_idempotent_helper_command(cmd);
  const milliseconds limit = idempotent ? timings.idempotent_limit : timings.default_limit;
  auto first = co_await helper_pipe_exchange_with_peer(limit, bare_command(cmd), cmd);
  if (first) co_return first;
  const std::string e1 = first.error().message();
  if (!idempotent || !is_transient_helper_ipc_error(e1)) co_return first;
  co_await sleep_for(timings.idempotent_retry_delay);
  auto second = co_await helper_pipe_exchange_with_peer(limit, bare_command(cmd), cmd);
  if (second) co_return second;
  // The first error is kept in the text. It was transient, so the combined message still contains
  // a transient phrase and is classified as uncertain even if the second attempt failed in another
  // way.
  co_return Error("helper " + cmd + " IPC failed (" + e1 +
                  "); idempotent retry failed: " + second.error().message());
}

asio::awaitable<Result<std::string>> helper_ipc_request(std::string cmd) {
  auto reply = co_await helper_ipc_request_with_peer(std::move(cmd));
  if (!reply) co_return std::move(reply).error();
  co_return std::move(reply->line);
}

bool is_idempotent_helper_command(std::string_view cmd) {
  return cmd == "status" || cmd == "stats" || cmd == "ziti_status" || cmd == "ziti_stats" ||
         cmd == "ziti_network_changed";
}

// Matches by substring: "IPC stats operation timed out after 500ms" is transient, while "IPC stats
// response timed out after 500ms" is not.
bool is_transient_helper_ipc_error(std::string_view error) {
  for (std::string_view phrase : std::initializer_list<std::string_view>{
           "operation timed out", "IPC write timeout", "IPC write failed", "before sending a response",
           "with an incomplete response", "response read failed"}) {
    if (error.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

// Adds the response time-out to the transient set: the request was written but no full answer was
// read. After such an error the command may have taken effect, so callers ask for the status
// instead of assuming failure.
bool is_uncertain_helper_ipc_error(std::string_view error) {
  return is_transient_helper_ipc_error(error) || error.find("response timed out") != std::string_view::npos;
}

}  // namespace corvane::client
