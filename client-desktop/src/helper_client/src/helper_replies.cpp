/*
 * Interprets the JSON lines that the helper sends back. Functions returning a Result or Status
 * explain what was wrong with a reply, while the yes-or-no checks answer false to bad JSON,
 * missing fields and wrong types alike. Nothing is cached: each call parses its line anew. Error
 * text supplied by the helper is cleaned and cut to a limit before it is passed on.
 */
#include "helper_client/helper_replies.h"

#include "base/utf8.h"

namespace corvane::client {
namespace {

// Valid JSON that is not an object, such as [] or 3, gives the same empty result as a parse
// failure.
std::optional<OrderedJson> parse_object(std::string_view line) {
  auto parsed = parse_json_strict(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The pointer refers into the object, so it must not outlive it. Null means the key is absent; a
// key whose value is JSON null gives a pointer that is not null.
const OrderedJson* member(const OrderedJson& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing or non-boolean field matches neither true nor false. Asking for false is therefore not
// the opposite of asking for true: it demands that the helper said false.
bool is_bool(const OrderedJson& object, std::string_view key, bool wanted) {
  const auto* value = member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>() == wanted;
}

// A missing count is not zero here, unlike in unsigned_or_zero, so silence cannot pass as
// confirmation.
bool is_unsigned_zero(const OrderedJson& object, std::string_view key) {
  const auto* value = member(object, key);
  return value != nullptr && value->is_number_unsigned() && value->get<std::uint64_t>() == 0;
}

bool bool_or_false(const OrderedJson& object, std::string_view key) {
  return is_bool(object, key, true);
}

std::uint64_t unsigned_or_zero(const OrderedJson& object, std::string_view key) {
  const auto* value = member(object, key);
  return value != nullptr && value->is_number_unsigned() ? value->get<std::uint64_t>() : 0;
}

// Absent, null and wrongly typed values all become empty, which keeps "unknown" apart from false.
std::optional<bool> optional_bool(const OrderedJson& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// Covers the C0 range, DEL and the C1 range; line breaks and tabs are included.
bool is_control(std::uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

// Makes helper text fit for a one-line message: outer whitespace goes, each control character
// becomes one space, and undecodable bytes are replaced. The limit counts bytes, not characters,
// and applies after the replacements.
std::string sanitize_helper_text(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  std::string out;
  out.reserve(trimmed.size());
  std::size_t offset = 0;
  while (offset < trimmed.size()) {
    std::uint32_t code_point = 0;
    std::size_t length = decode_utf8(trimmed, offset, code_point);
    if (length == 0) {
      // This is U+FFFD in UTF-8. Moving on by a single byte lets decoding resume at the next valid
      // character; since one byte becomes three, the output can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      offset += 1;
      continue;
    }
    if (is_control(code_point)) {
      out.push_back(' ');
    } else {
      out.append(trimmed.substr(offset, length));
    }
    offset += length;
  }
  if (out.size() <= limit) return out;
  // out[cut] is the first byte to be dropped. While it is a continuation byte the cut would split
  // a character, so it moves back. With limit 4, "abcé" has 5 bytes and out[4] is the second half
  // of é, so the cut moves to 3 and "abc" remains.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

Result<OrderedJson> parse_helper_json_reply(std::string_view name, std::string_view line) {
  auto parsed = parse_json_strict(line);
  if (!parsed) return Error("Invalid " + std::string(name) + " JSON: " + parsed.error().message());
  return std::move(*parsed);
}

// Takes the finished exchange and sends nothing itself. Any valid JSON value is accepted, not just
// an object.
Result<OrderedJson> query_helper_ziti_stats(const Result<std::string>& reply) {
  if (!reply) return Error("Unable to query helper ziti stats: " + reply.error().message());
  return parse_helper_json_reply("ziti_stats", *reply);
}

Result<OrderedJson> query_helper_ziti_status(const Result<std::string>& reply) {
  if (!reply) return Error("Unable to query helper ziti status: " + reply.error().message());
  return parse_helper_json_reply("ziti_status", *reply);
}

// Success needs an explicit command_ok of true. A reply without that boolean is an error of its
// own, distinct from a rejection, which carries the helper's last_error or a fixed text when that
// is missing or blank.
Status check_helper_command_ack(std::string_view line, std::string_view name) {
  auto parsed = parse_json_strict(line);
  if (!parsed) return Error("Invalid " + std::string(name) + " response: " + parsed.error().message());
  const OrderedJson& value = *parsed;
  const auto* ok = value.is_object() ? member(value, "command_ok") : nullptr;
  if (ok == nullptr || !ok->is_boolean()) {
    return Error(std::string(name) + " response omitted command_ok acknowledgement");
  }
  if (ok->get<bool>()) return {};
  const auto* last_error = member(value, "last_error");
  if (last_error != nullptr && last_error->is_string() &&
      !trim_unicode_whitespace(last_error->get_ref<const std::string&>()).empty()) {
    return Error(sanitize_helper_text(last_error->get_ref<const std::string&>(), kHelperErrorTextLimit));
  }
  return Error(sanitize_helper_text("helper rejected command", kHelperErrorTextLimit));
}

// The other fields are demanded only while running is true. A stopped helper may leave them out,
// and the view then holds false, zero or empty in their place.
Result<HelperStatusView> parse_running_helper_status(std::string_view line) {
  auto parsed = parse_json_strict(line);
  if (!parsed) return Error("invalid helper status JSON: " + parsed.error().message());
  const OrderedJson& value = *parsed;
  const auto* running = value.is_object() ? member(value, "running") : nullptr;
  if (running == nullptr || !running->is_boolean())
    return Error("helper status omitted boolean 'running' field");
  if (running->get<bool>()) {
    for (std::string_view field : std::initializer_list<std::string_view>{
             "lifecycle_busy", "network_enabled", "fully_ready", "router_connected", "dns_ready_flushed"}) {
      const auto* v = member(value, field);
      if (v == nullptr || !v->is_boolean()) {
        return Error("running helper status omitted boolean '" + std::string(field) + "' field");
      }
    }
    for (std::string_view field :
         std::initializer_list<std::string_view>{"resolver_count", "services_count"}) {
      const auto* v = member(value, field);
      if (v == nullptr || !v->is_number_unsigned()) {
        return Error("running helper status omitted unsigned '" + std::string(field) + "' field");
      }
    }
    const auto* dns = member(value, "dns_healthy");
    // The key must be present, but null is allowed and ends up as an empty optional in the view.
    if (dns == nullptr || !(dns->is_boolean() || dns->is_null())) {
      return Error("running helper status omitted boolean-or-null 'dns_healthy' field");
    }
    const auto* path = member(value, "identity_path");
    if (path == nullptr || !path->is_string() ||
        trim_unicode_whitespace(path->get_ref<const std::string&>()).empty()) {
      return Error("running helper status omitted non-empty 'identity_path' field");
    }
  }
  HelperStatusView view;
  view.running = running->get<bool>();
  view.lifecycle_busy = bool_or_false(value, "lifecycle_busy");
  view.network_enabled = bool_or_false(value, "network_enabled");
  view.resolver_count = unsigned_or_zero(value, "resolver_count");
  view.fully_ready = bool_or_false(value, "fully_ready");
  view.router_connected = bool_or_false(value, "router_connected");
  view.services_count = unsigned_or_zero(value, "services_count");
  view.dns_healthy = optional_bool(value, "dns_healthy");
  view.dns_ready_flushed = bool_or_false(value, "dns_ready_flushed");
  // The data plane fields are not demanded above. If they are missing, the view gets an empty
  // health value and zero successes, which helper_status_fully_ready treats as not ready.
  view.data_plane_healthy = optional_bool(value, "data_plane_healthy");
  view.data_plane_successes = unsigned_or_zero(value, "data_plane_successes");
  if (const auto* path = member(value, "identity_path"); path != nullptr && path->is_string()) {
    view.identity_path = path->get<std::string>();
  }
  if (const auto* error = member(value, "last_error"); error != nullptr && error->is_string()) {
    const std::string& text = error->get_ref<const std::string&>();
    // A last_error that is present but blank still counts as an error, so it gets a fixed text. A
    // missing or null one leaves the field unset.
    view.last_error = sanitize_helper_text(
        trim_unicode_whitespace(text).empty() ? "helper reported an error" : text, kHelperErrorTextLimit);
  }
  return view;
}

// The helper's own fully_ready flag is not enough; the other conditions must agree with it. An
// empty data_plane_healthy does not equal true, so unknown health means not ready.
bool helper_status_fully_ready(std::string_view line) {
  auto view = parse_running_helper_status(line);
  return view.ok() && view->running && !view->lifecycle_busy && view->network_enabled &&
         view->resolver_count > 0 && view->fully_ready && view->dns_ready_flushed &&
         view->data_plane_healthy == true && view->data_plane_successes > 0;
}

// The paths are compared byte for byte, so a difference in case or separators is a mismatch.
bool helper_status_matches_identity(std::string_view line, std::string_view identity_path) {
  auto object = parse_object(line);
  if (!object || !is_bool(*object, "running", true)) return false;
  const auto* path = member(*object, "identity_path");
  return path != nullptr && path->is_string() && path->get_ref<const std::string&>() == identity_path;
}

// Only pid may be missing, and it may also be null. The other fields must be present with exactly
// these values, so an incomplete reply never confirms the cleanup.
bool helper_status_confirms_cleanup(std::string_view line) {
  auto object = parse_object(line);
  if (!object) return false;
  const auto* pid = member(*object, "pid");
  return is_bool(*object, "running", false) && (pid == nullptr || pid->is_null()) &&
         is_bool(*object, "lifecycle_busy", false) && is_bool(*object, "network_enabled", false) &&
         is_unsigned_zero(*object, "resolver_count") && is_bool(*object, "process_cleanup_confirmed", true);
}

// Weaker than helper_status_confirms_cleanup: running, pid and process_cleanup_confirmed are not
// looked at, so a helper whose process is still up can be idle.
bool helper_lifecycle_idle(std::string_view line) {
  auto object = parse_object(line);
  return object && is_bool(*object, "lifecycle_busy", false) && is_bool(*object, "network_enabled", false) &&
         is_unsigned_zero(*object, "resolver_count");
}

bool helper_status_is_connected_or_idle(std::string_view line) {
  auto object = parse_object(line);
  if (!object) return false;
  const auto* status = member(*object, "status");
  if (status == nullptr || !status->is_string()) return false;
  const auto& text = status->get_ref<const std::string&>();
  return text == "connected" || text == "idle";
}

std::optional<std::uint32_t> helper_pid_from_status_reply(std::string_view line) {
  if (!helper_status_is_connected_or_idle(line)) return std::nullopt;
  // This parse of the same line cannot come back empty, since the check above has already found an
  // object in it.
  auto object = parse_object(line);
  const auto* pid = member(*object, "helper_pid");
  if (pid == nullptr || !pid->is_number_unsigned()) return std::nullopt;
  const auto value = pid->get<std::uint64_t>();
  // The range is tested before narrowing; otherwise 4294967297 would turn into process id 1.
  if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace corvane::client
