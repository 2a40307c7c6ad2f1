/*
 * Converts between JSON text and the control pipe's command, reply and status structures. Decoding
 * goes field by field and stops at the first error, so a caller gets either a whole command or a
 * reason. Encoding builds an object and writes it compactly; one template fills the supervisor
 * status for both JSON types used here, so the plain status and the acknowledgements built on it
 * carry the same fields. The shutdown reply has a fixed fallback text that the acknowledgement
 * check at the end accepts.
 */
#include "control_pipe/protocol.h"

#include "files/logging.h"
#include "helper_contracts/address_text.h"
#include "helper_contracts/dns_name.h"

namespace corvane::helper {

namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_helper";

// Absent and null both succeed with an empty optional; a value of the wrong type is an error that
// carries the key as context. Callers thus need not tell a left-out field from an explicit null.
Result<std::optional<std::string>> optional_text(const OrderedJson& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  CORVANE_TRY(std::string text, json_as_string(*it).context(std::string(key)));
  return std::optional<std::string>(std::move(text));
}

// Treats absent and null as optional_text does; a value that is no list of strings fails the whole
// decode.
Result<std::optional<std::vector<std::string>>> optional_text_list(const OrderedJson& object,
                                                                   std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::vector<std::string>>();
  CORVANE_TRY(auto list, json_as_string_list(*it).context(std::string(key)));
  return std::optional<std::vector<std::string>>(std::move(list));
}

// Both fields are required, and null is not taken as absent here. Presence is checked before
// types, so {"host":5} reports the missing `ip`, not the wrong type of `host`. Whether the texts
// are a usable name and address is not decided here but by is_valid_controller_host.
Result<ControllerHostOverride> decode_controller_host(const OrderedJson& value) {
  if (!value.is_object()) return json_invalid_type(value, "struct ControllerHostOverride");
  auto host = value.find("host");
  if (host == value.end()) return Error("missing field `host`");
  auto ip = value.find("ip");
  if (ip == value.end()) return Error("missing field `ip`");
  CORVANE_TRY(std::string host_text, json_as_string(*host));
  CORVANE_TRY(std::string ip_text, json_as_string(*ip));
  return ControllerHostOverride{std::move(host_text), std::move(ip_text)};
}

Result<std::optional<std::vector<ControllerHostOverride>>> optional_controller_hosts(
    const OrderedJson& object) {
  auto it = object.find("controller_hosts");
  if (it == object.end() || it->is_null()) return std::optional<std::vector<ControllerHostOverride>>();
  if (!it->is_array()) return json_invalid_type(*it, "a sequence").context("controller_hosts");
  std::vector<ControllerHostOverride> entries;
  entries.reserve(it->size());
  for (const auto& element : *it) {
    // One bad entry rejects the whole list, so no partly decoded list gets out. The context names
    // the field but not the entry's position.
    CORVANE_TRY(auto entry, decode_controller_host(element).context("controller_hosts"));
    entries.push_back(std::move(entry));
  }
  return std::optional<std::vector<ControllerHostOverride>>(std::move(entries));
}

}  // namespace

// Only `cmd` is required, and its value is not compared with known commands here. Keys not read
// below are passed over without an error. For example, {"cmd":"x","identity_path":null} decodes to
// cmd "x" with every optional field empty, so a command that needs one must check for it, as
// reset_identity_artifacts does for identity_path.
Result<HelperCommand> decode_helper_command(std::string_view line) {
  CORVANE_TRY(OrderedJson document, parse_json_strict(line));
  if (!document.is_object()) return json_invalid_type(document, "struct HelperCommand");
  HelperCommand command;
  auto cmd = document.find("cmd");
  if (cmd == document.end()) return Error("missing field `cmd`");
  CORVANE_TRY(command.cmd, json_as_string(*cmd).context("cmd"));
  CORVANE_TRY(command.identity_path, optional_text(document, "identity_path"));
  CORVANE_TRY(command.identity_dir, optional_text(document, "identity_dir"));
  CORVANE_TRY(command.zet_bin, optional_text(document, "zet_bin"));
  CORVANE_TRY(command.dns_ip_range, optional_text(document, "dns_ip_range"));
  CORVANE_TRY(command.dns_resolver_domains, optional_text_list(document, "dns_resolver_domains"));
  CORVANE_TRY(command.warmup_hosts, optional_text_list(document, "warmup_hosts"));
  CORVANE_TRY(command.controller_hosts, optional_controller_hosts(document));
  return command;
}

// Optional fields without a value are left out, whereas fill_status writes them as null; readers
// of this reply must expect missing keys.
std::string encode_helper_reply(const HelperReply& reply) {
  OrderedJson object = OrderedJson::object();
  object["status"] = reply.status;
  object["helper_pid"] = reply.helper_pid;
  if (reply.tunnel_ip) object["tunnel_ip"] = *reply.tunnel_ip;
  if (reply.since) object["since"] = *reply.since;
  if (reply.error) object["error"] = *reply.error;
  return to_compact_json(object);
}

namespace {

// Each key is written every time, with null standing for an empty optional. For dns_healthy and
// data_plane_healthy that keeps "not known" apart from false. A field added here also shows up in
// the acknowledgements.
template <typename Object>
void fill_status(Object& object, const SupervisorStatus& s) {
  object["running"] = s.running;
  object["lifecycle_busy"] = s.lifecycle_busy;
  object["network_enabled"] = s.network_enabled;
  object["resolver_count"] = s.resolver_count;
  object["process_cleanup_confirmed"] = s.process_cleanup_confirmed;
  // Both branches are wrapped in Object because the conditional operator needs a common type,
  // which a number and nullptr do not have.
  object["pid"] = s.pid ? Object(*s.pid) : Object(nullptr);
  object["started_at"] = s.started_at ? Object(*s.started_at) : Object(nullptr);
  object["identity_path"] = s.identity_path ? Object(*s.identity_path) : Object(nullptr);
  object["last_error"] = s.last_error ? Object(*s.last_error) : Object(nullptr);
  object["restarts"] = s.restarts;
  object["stdout_tail"] = s.stdout_tail;
  object["fully_ready"] = s.fully_ready;
  object["router_connected"] = s.router_connected;
  object["services_count"] = s.services_count;
  object["dns_healthy"] = s.dns_healthy ? Object(*s.dns_healthy) : Object(nullptr);
  object["dns_ready_flushed"] = s.dns_ready_flushed;
  object["data_plane_healthy"] = s.data_plane_healthy ? Object(*s.data_plane_healthy) : Object(nullptr);
  object["data_plane_successes"] = s.data_plane_successes;
}

}  // namespace

std::string encode_supervisor_status(const SupervisorStatus& status) {
  OrderedJson object = OrderedJson::object();
  fill_status(object, status);
  return to_compact_json(object);
}

// Returns the object instead of text so that a caller can add or replace keys before it is
// serialised, as encode_status_acknowledgement does.
Json supervisor_status_to_object(const SupervisorStatus& status) {
  Json object = Json::object();
  fill_status(object, status);
  return object;
}

std::string encode_tunnel_stats(const TunnelStats& stats) {
  OrderedJson object = OrderedJson::object();
  object["tx_bytes"] = stats.tx_bytes;
  object["rx_bytes"] = stats.rx_bytes;
  object["services"] = stats.services;
  object["router_connected"] = stats.router_connected;
  object["network_enabled"] = stats.network_enabled;
  // Null when the DNS state is not known, as in the supervisor status.
  object["dns_healthy"] = stats.dns_healthy ? OrderedJson(*stats.dns_healthy) : OrderedJson(nullptr);
  object["dns_ready_flushed"] = stats.dns_ready_flushed;
  object["lifecycle_busy"] = stats.lifecycle_busy;
  return to_compact_json(object);
}

// The flag under `ack_key` is true exactly when there is no error. Both writes come after the
// status is filled in, so they replace a field of the same name: a given error takes the place of
// the status's own last_error, while without one that earlier text stays, even beside a true flag.
std::string encode_status_acknowledgement(const SupervisorStatus& status, std::string_view ack_key,
                                          const std::optional<std::string>& error) {
  Json object = supervisor_status_to_object(status);
  object[std::string(ack_key)] = !error.has_value();
  if (error) object["last_error"] = *error;
  return to_compact_json(object);
}

// Uses the status's own key names, so a reader of last_error and running finds them here too; the
// other status fields are absent.
std::string encode_start_failure(std::string_view reason) {
  Json object = Json::object();
  object["last_error"] = std::string(reason);
  object["running"] = false;
  return to_compact_json(object);
}

std::string encode_error_reply(std::string_view reason) {
  Json object = Json::object();
  object["error"] = std::string(reason);
  object["ok"] = false;
  return to_compact_json(object);
}

std::string encode_success_flag() {
  return "{\"ok\":true}";
}

// A failed serialisation is logged, not passed on: the fallback still has the "shutdown" status
// that is_shutdown_acknowledgement looks for, so the other side can recognise the answer.
std::string shutdown_reply_text(const Result<std::string>& serialised) {
  if (serialised) return *serialised;
  log_error(kLogTarget, "failed to serialize helper shutdown status",
            {text_field("error", serialised.error().message())});
  return "{\"status\":\"shutdown\"}";
}

// The address must parse as IPv4, so an entry with an IPv6 address is refused even if its host
// name is valid.
bool is_valid_controller_host(const ControllerHostOverride& entry) {
  return is_valid_dns_name(entry.host) && parse_ipv4_strict(entry.ip).has_value();
}

// Bad JSON, a non-object or a missing status all give false rather than an error. Other keys do
// not matter: {"status":"shutdown","helper_pid":7} is accepted, while "Shutdown" is not, as the
// match is exact.
bool is_shutdown_acknowledgement(std::string_view line) {
  auto document = parse_json_strict(line);
  if (!document || !document->is_object()) return false;
  auto status = document->find("status");
  // The order matters: the iterator may be read only once it is known not to be the end, and the
  // text taken only once the value is known to be a string.
  return status != document->end() && status->is_string() && status->get<std::string>() == "shutdown";
}

}  // namespace corvane::helper
