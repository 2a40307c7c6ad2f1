/*
 * Writes a VpnState as compact JSON, with the status as a name and each unset optional field as
 * null. Every key is therefore present whatever the state.
 */
#include "records/vpn_state.h"

namespace corvane::client {

std::string_view vpn_status_name(VpnStatus status) {
  switch (status) {
    case VpnStatus::Disconnected:
      return "Disconnected";
    case VpnStatus::Connecting:
      return "Connecting";
    case VpnStatus::Connected:
      return "Connected";
    case VpnStatus::Error:
      return "Error";
  }
  // Reached only for a value outside the four enumerators, which is then reported as "Error".
  // Without a default label, compilers can warn when a new enumerator lacks a case.
  return "Error";
}

OrderedJson vpn_state_to_json(const VpnState& state) {
  OrderedJson json = OrderedJson::object();
  json["status"] = vpn_status_name(state.status);
  json["tunnel_ip"] = json_or_null(state.tunnel_ip);
  json["connected_since"] = json_or_null(state.connected_since);
  json["device_name"] = json_or_null(state.device_name);
  json["device_id"] = json_or_null(state.device_id);
  json["expires_at"] = json_or_null(state.expires_at);
  json["error"] = json_or_null(state.error);
  return json;
}

std::string serialize_vpn_state(const VpnState& state) {
  return to_compact_json(vpn_state_to_json(state));
}

}  // namespace corvane::client
