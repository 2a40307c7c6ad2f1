/*
 * Turns the broker's messages into JSON text and back. The encoders build an object member by
 * member and leave out optionals that hold nothing. The parsers take two passes: read_record
 * checks the text against a table of field specs, then a JsonObjectReader copies the surviving
 * members into the struct. A member that is not in the table is dropped by the first pass, so a
 * new one has to be added both to its table and to the parse function.
 */
#include "auth_core/broker_protocol.h"

#include "base/random.h"

namespace corvane::cvcli::auth {

// Appends the UUID without its hyphens to the prefix: the usual 36-character form adds 32
// characters, so a 4-character prefix gives an id of 36.
std::string new_broker_request_id(std::string_view prefix) {
  std::string id(prefix);
  for (const char c : new_uuid_v4()) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

std::string encode_broker_request(const BrokerRequest& request) {
  OrderedJson value = OrderedJson::object();
  value["protocol_version"] = request.protocol_version;
  value["request_id"] = request.request_id;
  value["operation"] = request.operation;
  value["capability"] = request.capability;
  OrderedJson client = OrderedJson::object();
  client["name"] = request.client.name;
  client["version"] = request.client.version;
  value["client"] = std::move(client);
  // An empty optional is left out altogether, not written as null.
  if (request.service) value["service"] = *request.service;
  if (request.audience) value["audience"] = *request.audience;
  return to_compact_json(value);
}

// The operation and protocol version are constants here, so a caller can vary only the capability
// and the request id.
std::string encode_broker_launch_request(const BrokerLaunchRequest& request) {
  OrderedJson value = OrderedJson::object();
  value["bootstrap_capability"] = request.bootstrap_capability;
  value["operation"] = kOperationLaunch;
  value["protocol_version"] = kBrokerProtocolVersion;
  value["request_id"] = request.request_id;
  return to_compact_json(value);
}

// Works on a value that is already parsed. When called from parse_broker_response, the nested
// kBrokerErrorRecord has already checked the same members.
Result<BrokerError> broker_error_from_json(const OrderedJson& value) {
  CORVANE_TRY(auto reader, JsonObjectReader::make(value, "struct BrokerError"));
  BrokerError error;
  CORVANE_TRY(error.code, reader.required_string("code"));
  CORVANE_TRY(error.message, reader.optional_string("message"));
  return error;
}

namespace {

// `refused` makes a missing member a fault. `absent` lets it be missing or null, and in both cases
// read_record leaves it out of its result.
constexpr FieldSpec kBrokerErrorFields[] = {
    {"code", FieldKind::string, WhenAbsent::refused},
    {"message", FieldKind::string, WhenAbsent::absent},
};
constexpr RecordSpec kBrokerErrorRecord{"struct BrokerError", kBrokerErrorFields};

// `false_value` puts nothing into the checked document: a missing member stays missing, and
// defaulted_bool supplies the false in the second pass. The fourth item of a record entry is the
// spec by which the nested object is read.
constexpr FieldSpec kBrokerResponseFields[] = {
    {"protocol_version", FieldKind::u8, WhenAbsent::refused},
    {"request_id", FieldKind::string, WhenAbsent::refused},
    {"success", FieldKind::boolean, WhenAbsent::refused},
    {"connected", FieldKind::boolean, WhenAbsent::false_value},
    {"authenticated", FieldKind::boolean, WhenAbsent::false_value},
    {"user", FieldKind::record, WhenAbsent::absent, &kUserProfileRecord},
    {"access_token", FieldKind::string, WhenAbsent::absent},
    {"expires_at", FieldKind::date_time, WhenAbsent::absent},
    {"audience", FieldKind::string, WhenAbsent::absent},
    {"error", FieldKind::record, WhenAbsent::absent, &kBrokerErrorRecord},
};
constexpr RecordSpec kBrokerResponseRecord{"struct BrokerResponse", kBrokerResponseFields};

constexpr FieldSpec kLauncherDescriptorFields[] = {
    {"protocol_version", FieldKind::u8, WhenAbsent::refused},
    {"endpoint", FieldKind::string, WhenAbsent::refused},
    {"bootstrap_capability", FieldKind::string, WhenAbsent::refused},
};
constexpr RecordSpec kLauncherDescriptorRecord{"struct LauncherDescriptor", kLauncherDescriptorFields};

// A defaulted boolean: absent is false, null is refused.
Result<bool> defaulted_bool(JsonObjectReader& reader, std::string_view key) {
  const OrderedJson* member = reader.find(key);
  if (member == nullptr) return false;
  return json_as_bool(*member);
}

}  // namespace

// Only the shape of each member is checked, not how they agree. A reply with both success and an
// error parses, and so does one whose version differs from kBrokerProtocolVersion, so those
// comparisons are left to the caller.
Result<BrokerResponse> parse_broker_response(std::string_view text) {
  CORVANE_TRY(const OrderedJson document, read_record(text, kBrokerResponseRecord));
  CORVANE_TRY(auto reader, JsonObjectReader::make(document, "struct BrokerResponse"));
  BrokerResponse reply;
  CORVANE_TRY(reply.protocol_version, reader.required_integer<std::uint8_t>("protocol_version"));
  CORVANE_TRY(reply.request_id, reader.required_string("request_id"));
  CORVANE_TRY(reply.success, reader.required_bool("success"));
  CORVANE_TRY(reply.connected, defaulted_bool(reader, "connected"));
  CORVANE_TRY(reply.authenticated, defaulted_bool(reader, "authenticated"));
  // The nested converter wants an object, so it is called only when there is one; otherwise
  // reply.user stays empty.
  if (const OrderedJson* user = reader.find("user"); user != nullptr && !user->is_null()) {
    CORVANE_TRY(reply.user, user_profile_from_json(*user));
  }
  CORVANE_TRY(reply.access_token, reader.optional_string("access_token"));
  if (const OrderedJson* expires = reader.find("expires_at"); expires != nullptr && !expires->is_null()) {
    CORVANE_TRY(reply.expires_at, json_as_date_time(*expires));
  }
  CORVANE_TRY(reply.audience, reader.optional_string("audience"));
  if (const OrderedJson* error = reader.find("error"); error != nullptr && !error->is_null()) {
    CORVANE_TRY(reply.error, broker_error_from_json(*error));
  }
  return reply;
}

// All three members are required, and a descriptor lacking one fails in read_record before any
// field is set.
Result<LauncherDescriptor> parse_launcher_descriptor(std::string_view text) {
  CORVANE_TRY(const OrderedJson document, read_record(text, kLauncherDescriptorRecord));
  CORVANE_TRY(auto reader, JsonObjectReader::make(document, "struct LauncherDescriptor"));
  LauncherDescriptor descriptor;
  CORVANE_TRY(descriptor.protocol_version, reader.required_integer<std::uint8_t>("protocol_version"));
  CORVANE_TRY(descriptor.endpoint, reader.required_string("endpoint"));
  CORVANE_TRY(descriptor.bootstrap_capability, reader.required_string("bootstrap_capability"));
  return descriptor;
}

// The three booleans are written even when false, while optionals appear only when set. An error
// without a message becomes an object holding just `code`.
std::string encode_broker_response(const BrokerResponse& response) {
  OrderedJson value = OrderedJson::object();
  value["protocol_version"] = response.protocol_version;
  value["request_id"] = response.request_id;
  value["success"] = response.success;
  value["connected"] = response.connected;
  value["authenticated"] = response.authenticated;
  if (response.user) value["user"] = user_profile_to_record(*response.user);
  if (response.audience) value["audience"] = *response.audience;
  if (response.access_token) value["access_token"] = *response.access_token;
  // The text has to stay RFC 3339, because kBrokerResponseFields reads this member back as a
  // date_time.
  if (response.expires_at) value["expires_at"] = format_stored_time(*response.expires_at);
  if (response.endpoint) value["endpoint"] = *response.endpoint;
  if (response.capability) value["capability"] = *response.capability;
  if (response.error) {
    OrderedJson error = OrderedJson::object();
    error["code"] = response.error->code;
    if (response.error->message) error["message"] = *response.error->message;
    value["error"] = std::move(error);
  }
  return to_compact_json(value);
}

// Indented, unlike the other messages; read_record skips white space between tokens, so
// parse_launcher_descriptor reads either form.
std::string encode_launcher_descriptor(const LauncherDescriptor& descriptor) {
  OrderedJson value = OrderedJson::object();
  value["protocol_version"] = descriptor.protocol_version;
  value["endpoint"] = descriptor.endpoint;
  value["bootstrap_capability"] = descriptor.bootstrap_capability;
  return to_pretty_json(value);
}

}  // namespace corvane::cvcli::auth
