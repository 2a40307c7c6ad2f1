// The computer's device name and Machine ID, and the `DeviceIdentityInfo` record built from them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace corvane::client {

inline constexpr std::string_view kDeviceNameFallback = "My-Device";

struct DeviceIdentityInfo {
  std::string machine_id;
  std::string short_machine_id;
  std::string platform;
  std::string device_name;
  std::optional<std::string> identity_id;
  friend bool operator==(const DeviceIdentityInfo&, const DeviceIdentityInfo&) = default;
};

// {"machine_id","short_machine_id","platform","device_name","identity_id" (null when absent)}.
OrderedJson device_identity_info_to_json(const DeviceIdentityInfo& info);

// COMPUTERNAME trimmed of white space, else "My-Device".
std::string device_name();
// SHA-256 of the registry value MachineGuid as 64 lower-case hex digits. Blocking.
Result<std::string> compute_machine_id();
DeviceIdentityInfo build_device_identity_info(std::string machine_id, std::string device_name,
                                              std::optional<std::string> identity_id);

}  // namespace corvane::client
