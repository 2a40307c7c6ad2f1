/*
 * Asks an authorization service for the storage credentials of one upload, in a single POST with a
 * JSON body. create() tidies the address and sets the time limits; create_upload_session() checks
 * the token and the address before anything is sent, then parses the reply. Errors carry one of
 * two prefixes: one for what goes wrong on this side, in transit or in decoding a successful
 * reply, the other for a reply whose status is not 2xx.
 */
#include "uploader/upload_auth_client.h"

#include <algorithm>

#include "base/json.h"
#include "net/status_text.h"
#include "net/url.h"
#include "uploader/upload_errors.h"

namespace corvane::uploader {
namespace {

constexpr std::string_view kSessionsPath = "/upload/sessions";
constexpr std::string_view kDecodeFailed = "error decoding response body";

Error http_error(std::string_view message) {
  return with_prefix(kAuthHttpPrefix, message);
}

// Tab, space and up, except DEL; bytes from 0x80 pass too. CR and LF are refused, so a token
// holding a line break cannot start a header of its own.
bool is_header_value_byte(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c != 0x7F);
}

}  // namespace

std::string create_upload_session_body(const CreateUploadSessionRequest& request) {
  OrderedJson body = OrderedJson::object();
  body["file_size"] = request.file_size;
  body["manifest_digest_hex"] = json_or_null(request.manifest_digest_hex);
  body["client_version"] = request.client_version;
  body["business_context"] = json_or_null(request.business_context);
  return to_compact_json(body);
}

Result<CreateUploadSessionResponse> parse_create_upload_session_response(std::string_view body) {
  CORVANE_TRY(const OrderedJson document, parse_json_strict(body));
  CORVANE_TRY(JsonObjectReader reader, JsonObjectReader::make(document));
  CreateUploadSessionResponse response;
  CORVANE_TRY(response.bucket, reader.required_string("bucket"));
  CORVANE_TRY(response.region, reader.required_string("region"));
  CORVANE_TRY(response.object_key, reader.required_string("object_key"));
  CORVANE_TRY(response.secret_id, reader.required_string("secret_id"));
  CORVANE_TRY(response.secret_key, reader.required_string("secret_key"));
  CORVANE_TRY(response.session_token, reader.optional_string("session_token"));
  CORVANE_TRY(response.expires_at, reader.required_string("expires_at"));
  CORVANE_TRY(response.wrapping_key_id, reader.optional_string("wrapping_key_id"));
  return response;  // other members are skipped
}

Result<UploadAuthClient> UploadAuthClient::create(std::string auth_url,
                                                  std::optional<std::string> bearer_token,
                                                  std::chrono::milliseconds timeout) {
  while (!auth_url.empty() && auth_url.back() == '/') auth_url.pop_back();
  net::ClientOptions options;
  options.connect_timeout = timeout;
  options.response_timeout = timeout;
  options.body_timeout = timeout;
  // For a timeout of 10 s this is 20 s, less than the three limits above added together.
  options.timeout = 2 * timeout;
  return UploadAuthClient(std::move(auth_url), std::move(bearer_token), std::move(options));
}

Result<CreateUploadSessionResponse> UploadAuthClient::create_upload_session(
    const CreateUploadSessionRequest& request) const {
  net::HttpRequest http_request;
  http_request.method = "POST";
  if (token_) {
    std::string value = "Bearer " + *token_;
    if (!std::all_of(value.begin(), value.end(),
                     [](char c) { return is_header_value_byte(static_cast<unsigned char>(c)); })) {
      return http_error(kBadHeaderValueText);
    }
    http_request.headers.add("Authorization", std::move(value));
  }
  std::string url = base_url_;
  // A base that already ends in the path is used as it stands: /api becomes /api/upload/sessions,
  // while /api/upload/sessions stays. The size test keeps the unsigned subtraction from wrapping
  // on a shorter base.
  const bool names_endpoint =
      url.size() >= kSessionsPath.size() &&
      url.compare(url.size() - kSessionsPath.size(), kSessionsPath.size(), kSessionsPath) == 0;
  if (!names_endpoint) url += kSessionsPath;
  auto parsed_url = net::parse_http_url(url);
  if (!parsed_url) return http_error("builder error");
  const std::string shown_url = parsed_url->redacted();
  http_request.url = std::move(url);
  http_request.headers.add("Content-Type", "application/json");
  http_request.body = create_upload_session_body(request);
  // Keeps the status when the body cannot be read, so an error status is still reported as the
  // service's answer, with no text after the colon.
  http_request.keep_reply_on_body_failure = true;

  auto reply = http_.send(http_request);
  if (!reply) return http_error("error sending request for url (" + shown_url + ")");
  if (reply->status >= 200 && reply->status <= 299) {
    if (reply->body_error) return http_error(kDecodeFailed);
    auto response = parse_create_upload_session_response(reply->body);
    // The parser's own error is dropped, as for an unreadable body: callers see one fixed text,
    // with nothing from a reply that holds secret_key.
    if (!response) return http_error(kDecodeFailed);
    return response;
  }
  std::string message = "auth HTTP " + net::status_text(reply->status) + ": ";
  if (!reply->body_error) message += reply->body;
  return with_prefix(kAuthBackendPrefix, message);
}

}  // namespace corvane::uploader
