/*
 * Turns lines from the tunnel program's event pipe into a short summary: whether it is ready, and
 * which service and host names it intercepts. classify_zet_event parses a line strictly, looks at
 * its "Op" and reads the matching fields, with status messages passed on to summarize_zet_status.
 * Anything malformed, unknown or without useful content yields no summary instead of an error.
 * Lists are read only up to a fixed number of entries. open_zet_event_pipe supplies the stream and
 * accepts it only from the tunnel program.
 */
#include "supervisor/zet_events.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "helper_contracts/dns_name.h"
#include "platform/os_error.h"
#include "platform/process_table.h"
#include "supervisor/tunnel_processes.h"

namespace corvane::helper {

using nlohmann::json;

namespace {

// Counted in bytes of UTF-8, after the surrounding whitespace is trimmed.
constexpr std::size_t kServiceNameLimit = 512;

// Decodes whole code points so that the range 0x7f to 0x9f is tested on characters, not on bytes:
// the continuation bytes of ordinary letters also fall there. Invalid UTF-8 counts as a control
// character, so it is refused as well.
bool has_control_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t length = decode_utf8(text, at, cp);
    if (length == 0) return true;
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
    at += length;
  }
  return false;
}

// A missing key or a value of another type, such as the number 1, counts as false.
bool is_true(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

Result<json> parse_zet_line(std::string_view line) {
  // The event protocol's keys are unique: the strict reader refuses a repeated one, as well as
  // trailing data, invalid UTF-8 and deep nesting.
  auto value = parse_json_strict(line);
  if (!value) return std::move(value).error();
  // The strict reader has its own value type; the functions below work on the nlohmann form.
  return to_sorted_json(*value);
}

// Accepted names as the service names and trimmed-name rule of the pipe and of output lines.
std::optional<std::string> accepted_service_name(std::string_view raw) {
  const std::string_view name = trim_unicode_whitespace(raw);
  if (name.empty() || name.size() > kServiceNameLimit || has_control_character(name)) return std::nullopt;
  return std::string(name);
}

// Adds to the summary without removing duplicates. A refused service name does not stop its host
// names from being collected.
void collect_intercepted_hostnames(const json& service, ZetStatusSummary& summary) {
  if (!service.is_object()) return;
  // Only an explicit false hides the service. A missing or non-boolean value counts as accessible,
  // which is why is_true is not used here.
  if (auto accessible = service.find("IsAccessible");
      accessible != service.end() && accessible->is_boolean() && !accessible->get<bool>())
    return;
  if (auto name = service.find("Name"); name != service.end() && name->is_string()) {
    if (auto accepted = accepted_service_name(name->get_ref<const std::string&>()))
      summary.service_names.push_back(std::move(*accepted));
  }
  auto addresses = service.find("Addresses");
  if (addresses == service.end() || !addresses->is_array()) return;
  for (const json& address : *addresses) {
    // Entries not marked as hosts are skipped, and a host name is kept only if it is a valid DNS
    // name.
    if (!address.is_object() || !is_true(address, "IsHost")) continue;
    auto host = address.find("HostName");
    if (host == address.end() || !host->is_string()) continue;
    const std::string& text = host->get_ref<const std::string&>();
    if (is_valid_dns_name(text)) summary.host_names.push_back(text);
  }
}

// Gives a summary only if at least one identity is usable, meaning active, loaded, not deleted and
// not waiting for external authentication. Names come from usable identities alone.
std::optional<ZetStatusSummary> summarize_zet_status(const json& message) {
  if (!message.is_object()) return std::nullopt;
  auto op = message.find("Op");
  if (op == message.end() || !op->is_string() || op->get_ref<const std::string&>() != "status")
    return std::nullopt;
  auto status = message.find("Status");
  if (status == message.end() || !status->is_object()) return std::nullopt;
  auto identities = status->find("Identities");
  if (identities == status->end() || !identities->is_array()) return std::nullopt;
  ZetStatusSummary summary;
  std::size_t examined = 0;
  for (const json& identity : *identities) {
    // Unusable and malformed entries count towards the limit too, so a long list of them cannot
    // prolong the loop.
    if (examined++ == kEventListLimit) break;
    if (!identity.is_object()) continue;
    const bool usable = is_true(identity, "Active") && is_true(identity, "Loaded") &&
                        !is_true(identity, "NeedsExtAuth") && !is_true(identity, "Deleted");
    if (!usable) continue;
    // Set before the services are read: a usable identity makes the tunnel ready even if its
    // service list is missing or malformed.
    summary.ready = true;
    auto services = identity.find("Services");
    if (services == identity.end() || !services->is_array()) continue;
    // Starts again for each identity, so the limit applies to one identity's services and not to
    // the whole message.
    std::size_t taken = 0;
    for (const json& service : *services) {
      if (taken++ == kEventListLimit) break;
      collect_intercepted_hostnames(service, summary);
    }
  }
  if (!summary.ready) return std::nullopt;
  return summary;
}

std::optional<ZetStatusSummary> classify_zet_event(std::string_view line) {
  Result<json> parsed = parse_zet_line(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto op = parsed->find("Op");
  if (op == parsed->end() || !op->is_string()) return std::nullopt;
  const std::string& kind = op->get_ref<const std::string&>();
  if (kind == "status") return summarize_zet_status(*parsed);
  if (kind == "controller") {
    auto action = parsed->find("Action");
    // A controller connection proves readiness but carries no names, so both lists stay empty.
    if (action != parsed->end() && action->is_string() &&
        action->get_ref<const std::string&>() == "connected")
      return ZetStatusSummary{.ready = true};
    return std::nullopt;
  }
  if (kind == "bulkservice") {
    auto added = parsed->find("AddedServices");
    if (added == parsed->end() || !added->is_array()) return std::nullopt;
    // Added services say nothing about readiness, so the ready flag is not set here. A message
    // that yields no accepted name at all is dropped.
    ZetStatusSummary summary;
    std::size_t taken = 0;
    for (const json& service : *added) {
      if (taken++ == kEventListLimit) break;
      collect_intercepted_hostnames(service, summary);
    }
    if (summary.service_names.empty() && summary.host_names.empty()) return std::nullopt;
    return summary;
  }
  return std::nullopt;
}

// A pipe name alone does not show who serves it, so the server's process id is checked before the
// stream is handed out. The tracked pid is accepted at once; any other process must run from a
// managed tunnel image.
Result<platform::PipeStream> open_zet_event_pipe(const boost::asio::any_io_executor& executor,
                                                 std::optional<std::uint32_t> tracked_pid) {
  Result<platform::PipeStream> stream = platform::open_pipe(executor, kZetEventPipe);
  if (!stream) return stream;
  const std::uint32_t server = stream->peer().pid;
  if (tracked_pid && server == *tracked_pid) return stream;
  Result<platform::ProcessEntry> entry = platform::query_process(server);
  // A failed query or an empty image path counts as not being the tunnel program, and the stream
  // is closed.
  if (entry && !entry->image_path.empty() && is_managed_tunnel_image(entry->image_path)) return stream;
  stream->close();
  return Error(
      fmt::format("the event pipe is served by process {}, which is not the tunnel program", server));
}

}  // namespace corvane::helper
