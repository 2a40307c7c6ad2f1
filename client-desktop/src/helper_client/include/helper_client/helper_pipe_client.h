// The client end of the helper's control pipe "\\.\pipe\corvane-vpn": one bounded request and
// one reply line per fresh connection, the bare-command request with its per-command limit and
// single retry of idempotent commands, and the classifiers that tell callers whether a failed
// command may still have reached the helper.
//
// Requests are compact JSON objects with their keys in ascending byte order followed by "\n".
// Nothing is sent before the pipe's server was found to be the installed helper. Every failure is
// an error text; the exchange writes no log and keeps no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "helper_client/within.h"
#include "platform/named_pipe.h"

namespace corvane::client {

// Largest request, counted with its terminating newline.
inline constexpr std::size_t kHelperRequestLimit = 65536;
// Largest reply line, counted without its newline.
inline constexpr std::size_t kHelperReplyLimit = 524288;
inline constexpr std::size_t kHelperReadChunk = 4096;

// The reply line and the process id of the process that served the connection, as the
// operating system reports it for the pipe's server end.
struct HelperPipeReply {
  std::string line;
  std::uint32_t server_pid = 0;
};

// Serialises `request` (sorted keys, compact) and appends "\n".
std::string helper_request_bytes(const Json& request);

// Any account can take the pipe's name before the helper does, so before a request is sent the
// process that serves the connection is checked: it must run as the system account and run the
// installed helper's program (helper_server_image(), helper_components.h). Errors: "the pipe is not served by
// the installed helper: process {pid} of account {account} runs {image}", or "the pipe's server cannot be
// checked: {e}" (error 87 in it: the server has just gone).
Status check_helper_pipe_server(const platform::PipeStream& stream);

// One exchange within `limit` (connect, write and read). `cmd` only names the command in error
// texts.
boost::asio::awaitable<Result<HelperPipeReply>> helper_pipe_exchange_with_peer(
    std::chrono::milliseconds limit, Json request, std::string cmd);
boost::asio::awaitable<Result<std::string>> helper_pipe_exchange(std::chrono::milliseconds limit,
                                                                 Json request, std::string cmd);

// Sends {"cmd": cmd} with the limit chosen by is_idempotent_helper_command and retries an
// idempotent command once after a transient failure.
boost::asio::awaitable<Result<std::string>> helper_ipc_request(std::string cmd);
boost::asio::awaitable<Result<HelperPipeReply>> helper_ipc_request_with_peer(std::string cmd);

bool is_idempotent_helper_command(std::string_view cmd);
bool is_transient_helper_ipc_error(std::string_view error);
bool is_uncertain_helper_ipc_error(std::string_view error);

}  // namespace corvane::client
