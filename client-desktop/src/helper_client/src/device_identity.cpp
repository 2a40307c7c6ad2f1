/*
 * Derives a stable identifier for this Windows machine from its registry GUID and bundles it with
 * the device name and an optional identity id, ready to be written as JSON. The identifier is a
 * SHA-256 hash, so the raw GUID is not exposed.
 */
#include "helper_client/device_identity.h"

#include "base/hex.h"
#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/registry.h"

namespace corvane::client {

OrderedJson device_identity_info_to_json(const DeviceIdentityInfo& info) {
  OrderedJson out = OrderedJson::object();
  out["machine_id"] = info.machine_id;
  out["short_machine_id"] = info.short_machine_id;
  out["platform"] = info.platform;
  out["device_name"] = info.device_name;
  out["identity_id"] = json_or_null(info.identity_id);
  return out;
}

// A variable that is missing, not valid UTF-8 or blank yields the fallback, so the name stays
// usable as JSON text.
std::string device_name() {
  auto value = platform::get_env("COMPUTERNAME");
  if (value && is_valid_utf8(*value)) {
    const std::string_view trimmed = trim_unicode_whitespace(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kDeviceNameFallback);
}

Result<std::string> compute_machine_id() {
  auto key =
      platform::RegistryKey::open(platform::RegistryRoot::local_machine, "SOFTWARE\\Microsoft\\Cryptography");
  if (!key) return Error("Registry open failed: " + key.error().message());
  auto value = key->get_value("MachineGuid");
  if (!value) return Error("MachineGuid not found: " + value.error().message());
  auto text = value->as_text();
  if (!text) return Error("MachineGuid not found: " + text.error().message());
  // Trailing NULs from the registry text are removed before hashing, since they would change the
  // id.
  std::string guid = *text;
  while (!guid.empty() && guid.back() == '\0') guid.pop_back();
  return sha256_hex(guid);
}

DeviceIdentityInfo build_device_identity_info(std::string machine_id, std::string name,
                                              std::optional<std::string> identity_id) {
  DeviceIdentityInfo info;
  // Must be taken before the next line moves `machine_id` away.
  info.short_machine_id = machine_id.substr(0, std::min<std::size_t>(12, machine_id.size()));
  info.machine_id = std::move(machine_id);
  info.platform = "windows";
  info.device_name = std::move(name);
  info.identity_id = std::move(identity_id);
  return info;
}

}  // namespace corvane::client
