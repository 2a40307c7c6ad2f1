/*
 * Reads one JSON request text into a BrokerRequest and writes responses and the broker's
 * descriptor as compact JSON text. Parsing checks only the shape of the fields; version and id are
 * judged separately by is_usable_broker_request, so a request that parsed may still be unusable.
 * Nothing here keeps mutable state: audiences come from a constant table and expiry texts from a
 * range-checked count of seconds.
 */
#include "link_broker/broker_protocol.h"

#include <array>
#include <utility>

#include "base/json.h"
#include "base/rfc3339.h"
#include "base/utf8.h"

namespace corvane::client {
namespace {

// The first and last second that the date text can hold (years 0000 to 9999).
constexpr std::int64_t kFirstWritableSecond = -62167219200;
constexpr std::int64_t kLastWritableSecond = 253402300799;

// Built-in audiences of the services whose tokens the broker hands out.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kServiceAudiences = {{
    {"app-store", "https://app-store.corvane.ai/api"},
    {"ocr", "https://api.corvane.ai/my-ocr-app"},
    {"asr", "https://asr.corvane.ai/api"},
}};

}  // namespace

// The first field that cannot be read ends the parse with its error. Whether an operation needs a
// capability, a service or an audience is not decided here, so code that acts on the request has
// to test those optionals itself.
Result<BrokerRequest> parse_broker_request(std::string_view text) {
  CORVANE_TRY(const OrderedJson document, parse_json_strict(text));
  CORVANE_TRY(auto reader, JsonObjectReader::make(document, "struct BrokerRequest"));
  BrokerRequest request;
  CORVANE_TRY(request.protocol_version, reader.required_integer<std::uint32_t>("protocol_version"));
  CORVANE_TRY(request.request_id, reader.required_string("request_id"));
  CORVANE_TRY(request.operation, reader.required_string("operation"));
  CORVANE_TRY(request.capability, reader.optional_string("capability"));
  CORVANE_TRY(request.bootstrap_capability, reader.optional_string("bootstrap_capability"));
  CORVANE_TRY(request.service, reader.optional_string("service"));
  CORVANE_TRY(request.audience, reader.optional_string("audience"));
  CORVANE_TRY(request.rejected_token_sha256, reader.optional_string("rejected_token_sha256"));
  return request;
}

bool is_usable_broker_request(const BrokerRequest& request) {
  if (request.protocol_version != 1) return false;
  const std::string& id = request.request_id;
  if (id.size() > kMaxBrokerRequestIdBytes || trim_unicode_whitespace(id).empty()) return false;
  // Plain char may be signed, and then byte 0xC3 would compare as -61 and slip under the limit.
  // The cast makes it 195, so the id is refused.
  for (const char c : id) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

BrokerResponse broker_error_response(std::string_view request_id, std::string_view code,
                                     std::string_view message) {
  BrokerResponse response;
  response.request_id = std::string(request_id);
  response.success = false;
  response.error = BrokerError{std::string(code), std::string(message)};
  return response;
}

std::string encode_broker_response(const BrokerResponse& response) {
  OrderedJson json = OrderedJson::object();
  json["protocol_version"] = 1;
  json["request_id"] = response.request_id;
  json["success"] = response.success;
  // These tests ask whether a value is set, not whether it is true: a connected of false is still
  // written as false. Unset values are left out instead of being written as null, so a reader has
  // to check that the key is there.
  if (response.connected) json["connected"] = *response.connected;
  if (response.authenticated) json["authenticated"] = *response.authenticated;
  if (response.audience) json["audience"] = *response.audience;
  if (response.access_token) json["access_token"] = *response.access_token;
  if (response.expires_at) json["expires_at"] = *response.expires_at;
  if (response.endpoint) json["endpoint"] = *response.endpoint;
  if (response.capability) json["capability"] = *response.capability;
  if (response.error) json["error"] = broker_error_to_json(*response.error);
  return to_compact_json(json);
}

std::string encode_broker_descriptor(std::string_view endpoint, std::string_view bootstrap_capability) {
  OrderedJson json = OrderedJson::object();
  json["protocol_version"] = 1;
  json["endpoint"] = std::string(endpoint);
  json["bootstrap_capability"] = std::string(bootstrap_capability);
  return to_compact_json(json);
}

// The name must match exactly, so "OCR" finds nothing. The returned view points into string
// literals and stays valid for the whole run.
std::optional<std::string_view> service_audience(std::string_view service) {
  for (const auto& [name, audience] : kServiceAudiences) {
    if (name == service) return audience;
  }
  return std::nullopt;
}

// Both bounds are inclusive: 253402300799 is the last second of year 9999 and gets a text, while
// 253402300800 would need a five-digit year and gives nullopt.
std::optional<std::string> broker_expiry_text(std::int64_t unix_seconds) {
  if (unix_seconds < kFirstWritableSecond || unix_seconds > kLastWritableSecond) return std::nullopt;
  return format_rfc3339(UtcInstant{unix_seconds, 0}, Rfc3339Fraction::kNone, Rfc3339Zone::kPlusZero);
}

}  // namespace corvane::client
