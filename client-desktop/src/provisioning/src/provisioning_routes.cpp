/*
 * Performs the provisioning calls and turns their JSON bodies into records. The three reads share
 * one path: the URL is built, read_route sends the request and judges the status, and a strict
 * parser reads the body. Enrollment goes through the same steps with a POST, using the client and
 * URL its caller supplies. Catalogue records are also converted to the service entries that the
 * interface shows. An error ends a call at once, carrying a prefix that tells whether the server
 * refused or the body could not be read.
 */
#include "provisioning/provisioning_routes.h"

#include "provisioning/provisioning_helpers.h"
#include "provisioning/provisioning_transport.h"

namespace corvane::client {
namespace {

// A boolean that defaults when the key is missing; null is a wrong kind.
Result<bool> bool_or(JsonObjectReader& reader, std::string_view key, bool fallback) {
  const OrderedJson* member = reader.find(key);
  if (member == nullptr) return fallback;
  return json_as_bool(*member);
}

// Only a missing key gives the empty list. A value that is present, null included, goes to
// json_as_string_list, and its error is passed on.
Result<std::vector<std::string>> list_or_empty(JsonObjectReader& reader, std::string_view key) {
  const OrderedJson* member = reader.find(key);
  if (member == nullptr) return std::vector<std::string>();
  return json_as_string_list(*member);
}

// Follows the same rule as list_or_empty: the default stands for a missing key, not for a value of
// the wrong kind.
Result<std::string> text_or_empty(JsonObjectReader& reader, std::string_view key) {
  const OrderedJson* member = reader.find(key);
  if (member == nullptr) return std::string();
  return json_as_string(*member);
}

// Both list routes answer with a bare array, so an object wrapped around the list is refused here,
// before any entry is read.
Result<OrderedJson> parse_array(std::string_view body) {
  CORVANE_TRY(auto document, parse_json_strict(body));
  if (!document.is_array()) return json_invalid_type(document, "a sequence");
  return document;
}

// Members are read in a fixed order and the first failure returns, so an entry with several faults
// reports the earliest one in this sequence.
Result<AppCatalogEntry> read_catalog_entry(const OrderedJson& value) {
  CORVANE_TRY(auto reader, JsonObjectReader::make(value, "struct AppCatalogEntry"));
  AppCatalogEntry entry;
  CORVANE_TRY(entry.id, reader.required_string("id"));
  CORVANE_TRY(entry.name, reader.required_string("name"));
  CORVANE_TRY(entry.icon_url, reader.optional_string("icon_url"));
  CORVANE_TRY(entry.icon_key, reader.optional_string("icon_key"));
  CORVANE_TRY(entry.description, reader.optional_string("description"));
  CORVANE_TRY(entry.tags, list_or_empty(reader, "tags"));
  // Any kind of value is accepted and copied, because the parsed document does not outlive the
  // entry. A missing key leaves the member null; platform_action checks the shape later.
  if (const OrderedJson* actions = reader.find("platform_actions")) entry.platform_actions = *actions;
  CORVANE_TRY(entry.launch_url, reader.optional_string("launch_url"));
  // An application that does not state `authorized` counts as not authorized.
  CORVANE_TRY(entry.authorized, bool_or(reader, "authorized", false));
  return entry;
}

// Reads the entry straight into the type the interface uses, so no conversion follows as it does
// for the catalogue.
Result<ZitiServiceEntry> read_service_entry(const OrderedJson& value) {
  CORVANE_TRY(auto reader, JsonObjectReader::make(value, "struct ZitiServiceEntry"));
  ZitiServiceEntry entry;
  CORVANE_TRY(entry.id, reader.required_string("id"));
  CORVANE_TRY(entry.name, reader.required_string("name"));
  CORVANE_TRY(entry.intercept_host, reader.optional_string("intercept_host"));
  CORVANE_TRY(entry.intercept_port, reader.optional_integer<std::int64_t>("intercept_port"));
  CORVANE_TRY(entry.web_capable, bool_or(reader, "web_capable", false));
  CORVANE_TRY(entry.icon_url, reader.optional_string("icon_url"));
  CORVANE_TRY(entry.icon_key, reader.optional_string("icon_key"));
  CORVANE_TRY(entry.description, reader.optional_string("description"));
  CORVANE_TRY(entry.tags, list_or_empty(reader, "tags"));
  CORVANE_TRY(entry.action_url, reader.optional_string("action_url"));
  CORVANE_TRY(entry.fallback_url, reader.optional_string("fallback_url"));
  // Unlike in the catalogue, this key must be present; an entry without it fails the whole list.
  CORVANE_TRY(entry.authorized, reader.required_bool("authorized"));
  return entry;
}

// platform_actions.{platform}.{key} when it is a non-empty string.
std::optional<std::string> platform_action(const OrderedJson& actions, const char* platform,
                                           const char* key) {
  // The value may be null or of any other kind, so each level is checked before it is entered. A
  // mismatch means "no action" and not an error.
  if (!actions.is_object()) return std::nullopt;
  auto found = actions.find(platform);
  if (found == actions.end() || !found->is_object()) return std::nullopt;
  auto value = found->find(key);
  if (value == found->end() || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  // An empty string counts as absent, which lets the caller move on to its next choice.
  if (text.empty()) return std::nullopt;
  return text;
}

std::string prefixed(std::string_view prefix, const Error& error) {
  return std::string(prefix) + error.message();
}

// An override in the current timings replaces the time-out of whichever route is calling; without
// one the route's own value stands.
std::chrono::milliseconds route_timeout(std::chrono::milliseconds own) {
  return provisioning_timings().request_timeout.value_or(own);
}

// A read with the shared client: the body of a 2xx answer, or the transport's text, or the
// refusal prefix with the server's message.
boost::asio::awaitable<Result<std::string>> read_route(std::string url, std::string token, std::string label,
                                                       std::chrono::milliseconds timeout,
                                                       std::string refusal) {
  // The local copy holds a shared pointer, so the client referenced below stays alive while the
  // coroutine is suspended.
  auto client = provisioning_client();
  if (!client) co_return client.error();
  auto reply = co_await send_provision_request(**client, std::move(url), std::move(token), std::move(label),
                                               route_timeout(timeout));
  // Transport errors already begin with the label, so they are passed on without the refusal
  // prefix.
  if (!reply) co_return reply.error();
  // The reply is the last attempt's, whatever its status, so a retryable status that persisted is
  // also refused here.
  if (reply->status < 200 || reply->status > 299) {
    co_return Error(refusal + extract_server_error_message(reply->status, reply->body));
  }
  co_return std::move(reply->body);
}

}  // namespace

// One unreadable entry fails the whole catalogue, and entries keep the order of the body. An empty
// array is a valid, empty catalogue.
Result<std::vector<AppCatalogEntry>> parse_app_catalog(std::string_view body) {
  CORVANE_TRY(auto document, parse_array(body));
  std::vector<AppCatalogEntry> entries;
  for (const auto& item : document) {
    CORVANE_TRY(auto entry, read_catalog_entry(item));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Only `enrolled` and `revoked` must be present. A missing lifecycle_status becomes an empty text
// and a missing requires_reenroll becomes false, so callers cannot tell these from values the
// server sent.
Result<ZitiIdentityStatus> parse_identity_status(std::string_view body) {
  CORVANE_TRY(auto document, parse_json_strict(body));
  CORVANE_TRY(auto reader, JsonObjectReader::make(document, "struct ZitiIdentityStatus"));
  ZitiIdentityStatus status;
  CORVANE_TRY(status.enrolled, reader.required_bool("enrolled"));
  CORVANE_TRY(status.revoked, reader.required_bool("revoked"));
  CORVANE_TRY(status.lifecycle_status, text_or_empty(reader, "lifecycle_status"));
  CORVANE_TRY(status.revocation_reason, reader.optional_string("revocation_reason"));
  CORVANE_TRY(status.requires_reenroll, bool_or(reader, "requires_reenroll", false));
  CORVANE_TRY(status.identity_id, reader.optional_string("identity_id"));
  CORVANE_TRY(status.revoked_at, reader.optional_string("revoked_at"));
  return status;
}

// All four members are required: enrollment has no default for any of them, and a body lacking one
// is an error even after a 2xx status.
Result<ZitiEnrollServerResponse> parse_enroll_response(std::string_view body) {
  CORVANE_TRY(auto document, parse_json_strict(body));
  CORVANE_TRY(auto reader, JsonObjectReader::make(document, "struct ZitiEnrollServerResponse"));
  ZitiEnrollServerResponse response;
  CORVANE_TRY(response.identity_id, reader.required_string("identity_id"));
  CORVANE_TRY(response.ott_jwt, reader.required_string("ott_jwt"));
  CORVANE_TRY(response.role_attrs, reader.required_string_list("role_attrs"));
  CORVANE_TRY(response.controller_url, reader.required_string("controller_url"));
  return response;
}

// Works like parse_app_catalog, all or nothing and in the order of the body, but with the stricter
// service entry reader.
Result<std::vector<ZitiServiceEntry>> parse_ziti_services(std::string_view body) {
  CORVANE_TRY(auto document, parse_array(body));
  std::vector<ZitiServiceEntry> entries;
  for (const auto& item : document) {
    CORVANE_TRY(auto entry, read_service_entry(item));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Chooses the links by precedence. With a Windows target "w", a launch_url "l" and a web target
// "b", action_url is "w"; without the Windows target it is "l", and with the web target alone it
// is "b". The intercept host and port are not set, since a catalogue entry has none.
ZitiServiceEntry catalog_entry_to_service(const AppCatalogEntry& entry) {
  const auto windows_target = platform_action(entry.platform_actions, "windows", "target");
  const auto web_target = platform_action(entry.platform_actions, "web", "target");
  ZitiServiceEntry service;
  service.id = entry.id;
  service.name = entry.name;
  // A Windows target alone does not make an application web capable; it takes a non-empty
  // launch_url or a web target.
  service.web_capable = (entry.launch_url && !entry.launch_url->empty()) || web_target.has_value();
  service.icon_url = entry.icon_url;
  service.icon_key = entry.icon_key;
  service.description = entry.description;
  service.tags = entry.tags;
  if (windows_target) {
    service.action_url = windows_target;
  } else if (entry.launch_url) {
    service.action_url = entry.launch_url;
  } else {
    service.action_url = web_target;
  }
  // The Windows fallback is preferred and the web one is used only when it is missing or empty.
  // With neither, fallback_url stays absent.
  service.fallback_url = platform_action(entry.platform_actions, "windows", "fallback_url");
  if (!service.fallback_url)
    service.fallback_url = platform_action(entry.platform_actions, "web", "fallback_url");
  service.authorized = entry.authorized;
  return service;
}

// Keys appear in the order they are assigned here, because OrderedJson keeps insertion order;
// moving a line changes the output.
OrderedJson identity_status_to_json(const ZitiIdentityStatus& status) {
  OrderedJson out = OrderedJson::object();
  out["enrolled"] = status.enrolled;
  out["revoked"] = status.revoked;
  out["lifecycle_status"] = status.lifecycle_status;
  out["revocation_reason"] = json_or_null(status.revocation_reason);
  out["requires_reenroll"] = status.requires_reenroll;
  out["identity_id"] = json_or_null(status.identity_id);
  out["revoked_at"] = json_or_null(status.revoked_at);
  return out;
}

// The result contains ott_jwt in full, so handle this JSON with the same care as the token itself.
OrderedJson enroll_response_to_json(const ZitiEnrollServerResponse& response) {
  OrderedJson out = OrderedJson::object();
  out["identity_id"] = response.identity_id;
  out["ott_jwt"] = response.ott_jwt;
  out["role_attrs"] = response.role_attrs;
  out["controller_url"] = response.controller_url;
  return out;
}

// The texts are taken by value so that the coroutine owns them while it is suspended; references
// could outlive the caller's strings.
boost::asio::awaitable<Result<std::vector<ZitiServiceEntry>>> fetch_app_catalog(std::string base_url,
                                                                                std::string token) {
  auto body = co_await read_route(provisioning_url(base_url, "/api/v1/apps"), std::move(token), "app catalog",
                                  kAppCatalogTimeout, "app catalog failed: ");
  if (!body) co_return body.error();
  auto catalog = parse_app_catalog(*body);
  if (!catalog) co_return Error(prefixed("app catalog parse: ", catalog.error()));
  std::vector<ZitiServiceEntry> services;
  services.reserve(catalog->size());
  // Each application yields one service, in the same order. Unauthorized ones are kept and carry
  // their flag instead of being filtered out.
  for (const auto& entry : *catalog) services.push_back(catalog_entry_to_service(entry));
  co_return services;
}

boost::asio::awaitable<Result<ZitiIdentityStatus>> fetch_identity_status(std::string base_url,
                                                                         std::string token,
                                                                         std::string machine_id) {
  auto body =
      co_await read_route(provisioning_url(base_url, "/api/v1/ziti/identity/status?machine_id=") + machine_id,
                          std::move(token), "verify identity", kIdentityStatusTimeout, "verify failed: ");
  if (!body) co_return body.error();
  auto status = parse_identity_status(*body);
  // A failure here means the server accepted the call but its body did not fit the record, hence a
  // prefix other than the refusal's.
  if (!status) co_return Error(prefixed("verify response parse: ", status.error()));
  co_return std::move(*status);
}

// Differs from fetch_app_catalog in that the parsed entries are returned as they are, with no
// conversion.
boost::asio::awaitable<Result<std::vector<ZitiServiceEntry>>> fetch_ziti_services(std::string base_url,
                                                                                  std::string token) {
  auto body = co_await read_route(provisioning_url(base_url, "/api/v1/ziti/services"), std::move(token),
                                  "ziti services", kZitiServicesTimeout, "ziti services failed: ");
  if (!body) co_return body.error();
  auto services = parse_ziti_services(*body);
  if (!services) co_return Error(prefixed("ziti services parse: ", services.error()));
  co_return std::move(*services);
}

// `client` is held by reference and must outlive the awaitable, whereas the other arguments are
// owned by the coroutine. `url` is the complete address of the route, since nothing is appended to
// it here.
boost::asio::awaitable<Result<ZitiEnrollServerResponse>> request_ziti_enrollment(
    std::string url, std::string token, const net::HttpClient& client, OrderedJson body) {
  auto reply =
      co_await send_with_attempts(client, "POST", std::move(url), std::move(token), to_compact_json(body),
                                  "ziti enroll", route_timeout(kEnrollTimeout));
  if (!reply) co_return reply.error();
  if (reply->status < 200 || reply->status > 299) {
    co_return Error("ziti enroll failed: " + extract_server_error_message(reply->status, reply->body));
  }
  // The status is judged before parsing, so the body of a refusal is searched for a message and
  // not reported as a parse error.
  auto response = parse_enroll_response(reply->body);
  if (!response) co_return Error(prefixed("ziti enroll parse: ", response.error()));
  co_return std::move(*response);
}

}  // namespace corvane::client
