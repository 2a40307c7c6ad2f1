// One reachable overlay service or catalogue application, as the service-listing commands
// return it (a compact JSON array of entries, in list order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace corvane::client {

struct ZitiServiceEntry {
  std::string id;
  std::string name;
  std::optional<std::string> intercept_host;
  std::optional<std::int64_t> intercept_port;
  bool web_capable = false;
  std::optional<std::string> icon_url;
  std::optional<std::string> icon_key;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::optional<std::string> action_url;
  std::optional<std::string> fallback_url;
  bool authorized = false;

  friend bool operator==(const ZitiServiceEntry&, const ZitiServiceEntry&) = default;
};

OrderedJson ziti_service_entry_to_json(const ZitiServiceEntry& entry);
OrderedJson ziti_service_entries_to_json(const std::vector<ZitiServiceEntry>& entries);
std::string serialize_ziti_service_entries(const std::vector<ZitiServiceEntry>& entries);

}  // namespace corvane::client
