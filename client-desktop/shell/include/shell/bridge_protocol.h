// The messages between the web interface and the native side, one JSON text each:
//   page -> native:  {"type":"invoke","id":<number>,"cmd":"<command name>","args":{...}}
//   native -> page:  {"type":"result","id":<number>,"ok":true,"value":<json>}
//                    {"type":"result","id":<number>,"ok":false,"error":"<text>"}
//                    {"type":"event","event":"<name>","payload":<json>}
// Every transport (script messaging of a web view, the loopback WebSocket of the headless shell)
// carries these texts unchanged.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/result.h"

namespace corvane::shell {

using Json = nlohmann::ordered_json;

// A command call from a page.
struct InvokeMessage {
  Json id;  // the page's number, echoed in the reply
  std::string command;
  Json args;  // an object (empty when the page sent none)
};

// Longest message a page may send; longer ones are refused unread.
inline constexpr std::size_t kMaxBridgeMessageBytes = 16 * 1024 * 1024;

Result<InvokeMessage> parse_invoke_message(std::string_view text);

std::string result_ok_message(const Json& id, const Json& value);
std::string result_error_message(const Json& id, std::string_view error);
std::string event_message(std::string_view event, const Json& payload);

// Event names consist only of ASCII letters, digits and "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

}  // namespace corvane::shell
