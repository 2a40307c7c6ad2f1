/*
 * Writes service entries as JSON objects and a list of them as one compact array. Entries keep the
 * order of the vector, and nothing is filtered out, so unauthorized entries appear with their flag
 * set to false. Unset optional fields become null instead of being dropped.
 */
#include "records/ziti_service_entry.h"

namespace corvane::client {

OrderedJson ziti_service_entry_to_json(const ZitiServiceEntry& entry) {
  OrderedJson json = OrderedJson::object();
  json["id"] = entry.id;
  json["name"] = entry.name;
  json["intercept_host"] = json_or_null(entry.intercept_host);
  json["intercept_port"] = json_or_null(entry.intercept_port);
  json["web_capable"] = entry.web_capable;
  json["icon_url"] = json_or_null(entry.icon_url);
  json["icon_key"] = json_or_null(entry.icon_key);
  json["description"] = json_or_null(entry.description);
  json["tags"] = entry.tags;
  json["action_url"] = json_or_null(entry.action_url);
  json["fallback_url"] = json_or_null(entry.fallback_url);
  json["authorized"] = entry.authorized;
  return json;
}

// Starts from an explicit array so that an empty vector gives [] and not null.
OrderedJson ziti_service_entries_to_json(const std::vector<ZitiServiceEntry>& entries) {
  OrderedJson json = OrderedJson::array();
  for (const auto& entry : entries) json.push_back(ziti_service_entry_to_json(entry));
  return json;
}

std::string serialize_ziti_service_entries(const std::vector<ZitiServiceEntry>& entries) {
  return to_compact_json(ziti_service_entries_to_json(entries));
}

}  // namespace corvane::client
