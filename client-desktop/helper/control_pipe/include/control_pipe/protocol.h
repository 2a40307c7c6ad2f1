// The control pipe's wire form, for both ends: framing constants, the request decoder and the
// reply encoders.
//
// Replies are compact UTF-8 JSON on one line. Record objects (HelperReply, SupervisorStatus,
// TunnelStats) keep their declared key order; built objects (status acknowledgements, start
// failures, error replies, the success flag) are written with their keys in ascending byte
// order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "helper_contracts/helper_records.h"

namespace corvane::helper {

inline constexpr std::string_view kControlPipeName = "\\\\.\\pipe\\corvane-vpn";
// Longest request line, without its line feed.
inline constexpr std::size_t kMaxRequestLineBytes = 65536;
// Longest reply line the desktop client accepts.
inline constexpr std::size_t kMaxReplyLineBytes = 524288;
// The request a starting helper sends to an older owner of the pipe (with its line feed).
inline constexpr std::string_view kShutdownRequestLine = "{\"cmd\":\"shutdown\"}\n";

// One request line (without line feed and carriage return) as a HelperCommand, or the
// decoder's error text (which never reaches the client).
Result<HelperCommand> decode_helper_command(std::string_view line);

std::string encode_helper_reply(const HelperReply& reply);
std::string encode_supervisor_status(const SupervisorStatus& status);
std::string encode_tunnel_stats(const TunnelStats& stats);

// The 18 SupervisorStatus keys as a built object (null for absent values).
Json supervisor_status_to_object(const SupervisorStatus& status);

// The status acknowledgement: the status object plus `ack_key` ("command_ok" or
// "identity_reset"), true without an error; with an error the flag is false and `last_error`
// holds the error text instead of the status value.
std::string encode_status_acknowledgement(const SupervisorStatus& status, std::string_view ack_key,
                                          const std::optional<std::string>& error);

// {"last_error":reason,"running":false}
std::string encode_start_failure(std::string_view reason);
// {"error":reason,"ok":false}
std::string encode_error_reply(std::string_view reason);
// {"ok":true}
std::string encode_success_flag();

// The reply line of "shutdown" from the serialised HelperReply; when serialisation failed the
// error is logged and the fixed {"status":"shutdown"} is used.
std::string shutdown_reply_text(const Result<std::string>& serialised);

// A host name that passes the DNS name rule and an `ip` of at most 15 characters that is a
// dotted-quad IPv4 address (four parts 0 to 255, no leading zeros).
bool is_valid_controller_host(const ControllerHostOverride& entry);

// Whether a reply line acknowledges "shutdown": a JSON object whose `status` is "shutdown".
bool is_shutdown_acknowledgement(std::string_view line);

}  // namespace corvane::helper
