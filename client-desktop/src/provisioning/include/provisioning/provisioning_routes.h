// The routes of the provisioning API and their records:
//
// | call                      | route                                       | time-out | label             |
// | fetch_app_catalog         | GET /api/v1/apps                            | 15 s     | "app catalog"     |
// | fetch_identity_status     | GET /api/v1/ziti/identity/status?machine_id | 10 s     | "verify identity" |
// | request_ziti_enrollment   | POST /api/v1/ziti/enroll                    | 20 s     | "ziti enroll"     |
// | fetch_ziti_services       | GET /api/v1/ziti/services                   | 15 s     | "ziti services"   |
//
// A status outside 200-299 fails with the refusal prefix ("app catalog failed: ", "verify
// failed: ", "ziti enroll failed: ", "ziti services failed: ") and extract_server_error_message;
// an unreadable body with the parse prefix ("app catalog parse: ", "verify response parse: ",
// "ziti enroll parse: ", "ziti services parse: ") and the reader's description. Records are read
// strictly (duplicate keys refused, unknown keys skipped); nothing partial is returned.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "net/http_client.h"
#include "records/ziti_service_entry.h"

namespace corvane::client {

inline constexpr std::chrono::milliseconds kAppCatalogTimeout{15000};
inline constexpr std::chrono::milliseconds kIdentityStatusTimeout{10000};
inline constexpr std::chrono::milliseconds kEnrollTimeout{20000};
inline constexpr std::chrono::milliseconds kZitiServicesTimeout{15000};

struct AppCatalogEntry {
  std::string id;
  std::string name;
  std::optional<std::string> icon_url;
  std::optional<std::string> icon_key;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  OrderedJson platform_actions;  // any JSON value; null when missing
  std::optional<std::string> launch_url;
  bool authorized = false;
};

struct ZitiIdentityStatus {
  bool enrolled = false;
  bool revoked = false;
  std::string lifecycle_status;
  std::optional<std::string> revocation_reason;
  bool requires_reenroll = false;
  std::optional<std::string> identity_id;
  std::optional<std::string> revoked_at;
  friend bool operator==(const ZitiIdentityStatus&, const ZitiIdentityStatus&) = default;
};

struct ZitiEnrollServerResponse {
  std::string identity_id;
  std::string ott_jwt;
  std::vector<std::string> role_attrs;
  std::string controller_url;
  friend bool operator==(const ZitiEnrollServerResponse&, const ZitiEnrollServerResponse&) = default;
};

// Readers of the bodies (errors are the reader's description, without a prefix).
Result<std::vector<AppCatalogEntry>> parse_app_catalog(std::string_view body);
Result<ZitiIdentityStatus> parse_identity_status(std::string_view body);
Result<ZitiEnrollServerResponse> parse_enroll_response(std::string_view body);
Result<std::vector<ZitiServiceEntry>> parse_ziti_services(std::string_view body);

// One catalogue application as the entry the interface shows.
ZitiServiceEntry catalog_entry_to_service(const AppCatalogEntry& entry);

// All seven or four keys in declaration order, absent texts as null.
OrderedJson identity_status_to_json(const ZitiIdentityStatus& status);
OrderedJson enroll_response_to_json(const ZitiEnrollServerResponse& response);

boost::asio::awaitable<Result<std::vector<ZitiServiceEntry>>> fetch_app_catalog(std::string base_url,
                                                                                std::string token);
boost::asio::awaitable<Result<ZitiIdentityStatus>> fetch_identity_status(std::string base_url,
                                                                         std::string token,
                                                                         std::string machine_id);
boost::asio::awaitable<Result<std::vector<ZitiServiceEntry>>> fetch_ziti_services(std::string base_url,
                                                                                  std::string token);
// Two attempts with the same body (and so the same request_id); the status is judged in the loop.
boost::asio::awaitable<Result<ZitiEnrollServerResponse>> request_ziti_enrollment(
    std::string url, std::string token, const net::HttpClient& client, OrderedJson body);

}  // namespace corvane::client
