/*
 * Turns page texts into checked command calls and builds the reply and event texts that go back.
 * Parsing stops at the first defect with an error, so callers get either a complete call or none.
 */
#include "shell/bridge_protocol.h"

namespace corvane::shell {

Result<InvokeMessage> parse_invoke_message(std::string_view text) {
  if (text.size() > kMaxBridgeMessageBytes) return Error("bridge message too large");
  // Text that does not parse becomes null and fails the object test below, so both cases share one
  // error.
  Json message = parse_json_strict(text).value_or(Json());
  if (!message.is_object()) {
    return Error("bridge message is not a JSON object");
  }
  auto type = message.find("type");
  if (type == message.end() || !type->is_string() || *type != "invoke") {
    return Error("bridge message is not an invoke message");
  }
  auto id = message.find("id");
  if (id == message.end() || !id->is_number()) return Error("bridge message has no numeric id");
  InvokeMessage invoke;
  // Kept as the JSON number it arrived as, so the reply echoes it without conversion.
  invoke.id = *id;
  auto cmd = message.find("cmd");
  // The string test must come before get_ref, which throws on another type.
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return Error("bridge message has no command name");
  }
  invoke.command = cmd->get<std::string>();
  auto args = message.find("args");
  // Missing or null arguments become {}, so handlers can rely on an object; an array such as [1]
  // is refused.
  if (args == message.end() || args->is_null()) {
    invoke.args = Json::object();
  } else if (args->is_object()) {
    invoke.args = std::move(*args);
  } else {
    return Error("bridge message arguments are not an object");
  }
  return invoke;
}

namespace {
std::string dump(const Json& value) {
  // Writes a single line and keeps non-ASCII text as UTF-8. Invalid UTF-8 is replaced with U+FFFD
  // where the default handler would throw.
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}
}  // namespace

std::string result_ok_message(const Json& id, const Json& value) {
  Json message = {{"type", "result"}, {"id", id}, {"ok", true}, {"value", value}};
  return dump(message);
}

std::string result_error_message(const Json& id, std::string_view error) {
  Json message = {{"type", "result"}, {"id", id}, {"ok", false}, {"error", std::string(error)}};
  return dump(message);
}

std::string event_message(std::string_view event, const Json& payload) {
  Json message = {{"type", "event"}, {"event", std::string(event)}, {"payload", payload}};
  return dump(message);
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Explicit ranges keep the test independent of the locale: "vpn/state:1" passes, "vpn state"
    // fails at the space, and so does any byte of a non-ASCII letter.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace corvane::shell
