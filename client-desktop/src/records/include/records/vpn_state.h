// The VPN state shown to the user: the result of `get_vpn_state` and the payload of the
// "vpn://state" event. Written compact, always with all seven keys, absent values as null.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace corvane::client {

enum class VpnStatus { Disconnected, Connecting, Connected, Error };

// "Disconnected", "Connecting", "Connected" or "Error".
std::string_view vpn_status_name(VpnStatus status);

struct VpnState {
  VpnStatus status = VpnStatus::Disconnected;
  std::optional<std::string> tunnel_ip;
  std::optional<std::string> connected_since;
  std::optional<std::string> device_name;
  std::optional<std::string> device_id;
  std::optional<std::string> expires_at;
  std::optional<std::string> error;

  friend bool operator==(const VpnState&, const VpnState&) = default;
};

OrderedJson vpn_state_to_json(const VpnState& state);
// Compact JSON text.
std::string serialize_vpn_state(const VpnState& state);

}  // namespace corvane::client
