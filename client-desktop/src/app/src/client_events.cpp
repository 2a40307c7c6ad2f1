/*
 * Gives the client's events their JSON form and emits them through the shell application, passing
 * its Status back to the caller.
 */
#include "app/client_events.h"

namespace corvane::client {

// An absent hash of the rejected token is written as null, so the receiver finds the same keys in
// every event.
OrderedJson token_request_event_to_json(const TokenRequestEvent& event) {
  OrderedJson json;
  json["requestId"] = event.request_id;
  json["service"] = event.service;
  json["audience"] = event.audience;
  json["authGeneration"] = event.auth_generation;
  json["rejectedTokenSha256"] = json_or_null(event.rejected_token_sha256);
  return json;
}

Status emit_json_event(shell::App& app, std::string_view event, const OrderedJson& payload) {
  return app.emit(event, payload);
}

Status emit_token_request(shell::App& app, const TokenRequestEvent& event) {
  return app.emit(events::kCvcliTokenRequest, token_request_event_to_json(event));
}

Status emit_vpn_state(shell::App& app, const VpnState& state) {
  return app.emit(events::kVpnState, vpn_state_to_json(state));
}

}  // namespace corvane::client
