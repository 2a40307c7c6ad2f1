/*
 * Serves a fake provisioning API whose answers a test can set, script or leave at their defaults.
 * Except for /health and the preflights, requests go through one wrapper built in install_routes:
 * a queued reply first, then the token check, then the route's own answer, each passed through
 * with_cors. Setters and handlers share the members under one non-recursive mutex, so scripted,
 * authorized and allowed_origin lock for themselves and must be called without it.
 */
#include "testkit/fake_provisioning_api.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "testkit/contracts.h"

namespace corvane::testkit {
namespace {

using nlohmann::json;

FakeReply error_reply(int status, const std::string& message) {
  return FakeReply::json(status, json{{"error", {{"message", message}}}}.dump());
}

std::string route_key(const std::string& method, const std::string& path) {
  return method + " " + path;
}

// The enrolment answer of the shared contract, for the identity `id`.
std::string enrolment_answer(const std::string& id) {
  // parse throws if the contract text is not valid JSON. Fields other than the two set here pass
  // through unchanged, so the answer keeps the contract's shape.
  json answer = json::parse(contract_text("enrolment.json"));
  answer["identity_id"] = id;
  answer["ott_jwt"] = "eyJhbGciOiJSUzI1NiJ9.ott-" + id + ".c2ln";
  return answer.dump();
}

// The device assertion of the shared contract, valid for an hour from now.
std::string assertion_answer() {
  json answer = json::parse(contract_text("device_assertion.json"));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Unix time in seconds: at 1700000000 the answer says 1700003600. Computed per request, so the
  // assertion does not age while a test runs.
  answer["expires_at"] = now.count() + 3600;
  return answer.dump();
}

// Read only by the preflight loop. A new route needs its pattern here too, or a browser's
// preflight for it finds no handler.
constexpr const char* kPaths[] = {
    "/api/v1/apps",          "/api/v1/ziti/services",           "/api/v1/ziti/identity/status",
    "/api/v1/ziti/enroll",   "/api/v1/ziti/identity/{id}",      "/api/v1/llm/device-assertion",
    "/api/v1/announcements", "/api/v1/announcements/{id}/read", "/health"};

}  // namespace

std::unique_ptr<FakeProvisioningApi> FakeProvisioningApi::start(std::string bearer_token,
                                                                std::uint16_t port) {
  std::unique_ptr<FakeProvisioningApi> api(new FakeProvisioningApi());
  api->token_ = std::move(bearer_token);
  FakeHttpOptions options;
  options.port = port;
  api->http_ = FakeHttpServer::start(options);
  if (!api->http_) return nullptr;
  api->install_routes();
  return api;
}

void FakeProvisioningApi::set_token_check(BearerTokenCheck check) {
  std::lock_guard lock(mutex_);
  token_check_ = std::move(check);
}

void FakeProvisioningApi::set_token(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

void FakeProvisioningApi::set_announcements(std::string body) {
  std::lock_guard lock(mutex_);
  announcements_ = std::move(body);
}

void FakeProvisioningApi::allow_origins(std::function<bool(std::string_view origin)> allowed) {
  std::lock_guard lock(mutex_);
  allowed_origin_ = std::move(allowed);
}

void FakeProvisioningApi::set_catalog(std::string body) {
  std::lock_guard lock(mutex_);
  catalog_ = std::move(body);
}

void FakeProvisioningApi::set_services(std::string body) {
  std::lock_guard lock(mutex_);
  services_ = std::move(body);
}

void FakeProvisioningApi::set_identity_status(std::string body) {
  std::lock_guard lock(mutex_);
  identity_status_ = std::move(body);
}

void FakeProvisioningApi::set_enroll_body(std::string body) {
  std::lock_guard lock(mutex_);
  enroll_body_ = std::move(body);
}

void FakeProvisioningApi::set_device_assertion_body(std::string body) {
  std::lock_guard lock(mutex_);
  assertion_body_ = std::move(body);
}

// Replies are appended to the route's queue. For a pattern with {id} the path is the concrete one,
// such as /api/v1/ziti/identity/identity-1, because the lookup uses the request's path. Entries
// for /health or OPTIONS are not served, as those handlers do not consult the queue.
void FakeProvisioningApi::fail_next(const std::string& method, const std::string& path,
                                    std::vector<FakeReply> replies) {
  std::lock_guard lock(mutex_);
  auto& queue = scripted_[route_key(method, path)];
  for (auto& reply : replies) queue.push_back(std::move(reply));
}

std::vector<std::string> FakeProvisioningApi::enrolled_identities() const {
  std::lock_guard lock(mutex_);
  return identities_;
}

FakeReply FakeProvisioningApi::busy(int status, std::string retry_after) {
  return error_reply(status, "service busy, retry later").with_header("Retry-After", std::move(retry_after));
}

FakeReply FakeProvisioningApi::stalled_body(std::string first_piece, std::string rest, FakeDuration stall) {
  FakeReply reply;
  reply.status = 200;
  reply.headers.add("Content-Type", "application/json");
  reply.chunks = {std::move(first_piece), std::move(rest)};
  reply.chunk_interval = stall;
  return reply;
}

FakeReply FakeProvisioningApi::sized_body(std::size_t size) {
  std::string body = "[]";
  // The spaces go between the brackets, so the body stays valid JSON: size 10 gives 8 spaces. For
  // sizes 0 to 2 the body is plain "[]"; the guard also keeps the unsigned subtraction from
  // wrapping.
  if (size > body.size()) body.insert(1, size - body.size(), ' ');
  return FakeReply::json(200, std::move(body));
}

std::optional<FakeReply> FakeProvisioningApi::scripted(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  auto found = scripted_.find(route_key(method, path));
  if (found == scripted_.end() || found->second.empty()) return std::nullopt;
  FakeReply reply = std::move(found->second.front());
  found->second.pop_front();
  return reply;
}

bool FakeProvisioningApi::authorized(const net::ServerRequest& request) const {
  auto header = request.header("Authorization");
  std::lock_guard lock(mutex_);
  return bearer_accepted(header, token_, token_check_);
}

std::optional<std::string> FakeProvisioningApi::allowed_origin(const net::ServerRequest& request) const {
  auto origin = request.header("Origin");
  std::lock_guard lock(mutex_);
  // Without a predicate no origin is allowed. The predicate runs under the mutex, so it must not
  // call this object's locking methods.
  if (!origin || !allowed_origin_ || !allowed_origin_(*origin)) return std::nullopt;
  return std::string(*origin);
}

// Browsers hide a response from the page unless its origin is allowed, and hide Retry-After unless
// it is exposed. Vary stops a cache from serving one origin's answer to another. Other requests
// get the reply unchanged.
FakeReply FakeProvisioningApi::with_cors(const net::ServerRequest& request, FakeReply reply) const {
  if (auto origin = allowed_origin(request)) {
    reply.with_header("Access-Control-Allow-Origin", *origin)
        .with_header("Vary", "Origin")
        .with_header("Access-Control-Expose-Headers", "Retry-After");
  }
  return reply;
}

void FakeProvisioningApi::install_routes() {
  // A route that checks the token, then serves scripted replies, then its own answer.
  auto guarded = [this](std::string method, std::string pattern, std::string path,
                        std::function<FakeReply(const net::ServerRequest&)> answer) {
    http_->on(method, pattern, [this, method, path, answer](const net::ServerRequest& request) {
      // A queued reply is served ahead of the token check, so it is used up even by a request
      // without a valid token. An empty path marks a pattern with {id}, whose queue is found by
      // the actual path.
      if (auto reply = scripted(method, path.empty() ? request.path : path))
        return with_cors(request, *reply);
      // Refusals get the CORS headers too; otherwise a page would see a network error instead of
      // the 401.
      if (!authorized(request))
        return with_cors(request, error_reply(401, "missing or invalid bearer token"));
      return with_cors(request, answer(request));
    });
  };
  // The browser's preflight: allowed origins may send the API's methods with a token and a JSON
  // body; others get no permission.
  for (const char* path : kPaths) {
    // Browsers send preflights without the Authorization header, so no token is checked here.
    http_->on("OPTIONS", path, [this](const net::ServerRequest& request) {
      auto origin = allowed_origin(request);
      if (!origin) return FakeReply::text(403, "");
      return FakeReply::text(204, "")
          .with_header("Access-Control-Allow-Origin", *origin)
          .with_header("Vary", "Origin")
          .with_header("Access-Control-Allow-Methods", "GET, POST, DELETE")
          .with_header("Access-Control-Allow-Headers", "Authorization, Content-Type")
          .with_header("Access-Control-Max-Age", "600");
    });
  }
  guarded("GET", "/api/v1/apps", "/api/v1/apps", [this](const net::ServerRequest&) {
    std::lock_guard lock(mutex_);
    return FakeReply::json(200, catalog_);
  });
  guarded("GET", "/api/v1/ziti/services", "/api/v1/ziti/services", [this](const net::ServerRequest&) {
    std::lock_guard lock(mutex_);
    return FakeReply::json(200, services_);
  });
  guarded("GET", "/api/v1/ziti/identity/status", "/api/v1/ziti/identity/status",
          [this](const net::ServerRequest& request) {
            // An unreadable query and an empty machine_id both count as missing.
            auto pairs = request.query_pairs();
            bool has_machine = false;
            if (pairs) {
              for (const auto& [name, value] : *pairs)
                has_machine = has_machine || (name == "machine_id" && !value.empty());
            }
            if (!has_machine) return error_reply(400, "machine_id is required");
            std::lock_guard lock(mutex_);
            return FakeReply::json(200, identity_status_);
          });
  guarded("POST", "/api/v1/ziti/enroll", "/api/v1/ziti/enroll", [this](const net::ServerRequest& request) {
    // With exceptions off, invalid JSON yields a discarded value, which is not an object and so
    // gets the 400.
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return error_reply(400, "body must be a JSON object");
    // The first field that fails names the error: {} is answered with "device_name is required".
    for (const char* key : {"device_name", "machine_id", "platform", "request_id"}) {
      if (!body.contains(key) || !body[key].is_string())
        return error_reply(400, std::string(key) + " is required");
    }
    std::lock_guard lock(mutex_);
    // An overridden answer records no identity, so enrolled_identities does not grow.
    if (enroll_body_) return FakeReply::json(200, *enroll_body_);
    // Numbered from the list's size, which never shrinks, so ids are unique: identity-1, then
    // identity-2. The lock covers both reading the size and the append, or two concurrent
    // enrolments could get the same id.
    const std::string id = "identity-" + std::to_string(identities_.size() + 1);
    identities_.push_back(id);
    return FakeReply::json(200, enrolment_answer(id));
  });
  // Any id is reported as revoked and no state changes: identities_ keeps its entries, which the
  // numbering above relies on.
  guarded("DELETE", "/api/v1/ziti/identity/{id}", "",
          [](const net::ServerRequest&) { return FakeReply::json(200, R"({"revoked":true})"); });
  guarded("POST", "/api/v1/llm/device-assertion", "/api/v1/llm/device-assertion",
          [this](const net::ServerRequest& request) {
            json body = json::parse(request.body, nullptr, false);
            if (!body.is_object() || !body.contains("machine_id") || !body["machine_id"].is_string())
              return error_reply(400, "machine_id is required");
            std::lock_guard lock(mutex_);
            if (assertion_body_) return FakeReply::json(200, *assertion_body_);
            return FakeReply::json(200, assertion_answer());
          });
  guarded("GET", "/api/v1/announcements", "/api/v1/announcements", [this](const net::ServerRequest&) {
    std::lock_guard lock(mutex_);
    return FakeReply::json(200, announcements_);
  });
  guarded("POST", "/api/v1/announcements/{id}/read", "",
          [](const net::ServerRequest&) { return FakeReply::json(200, R"({"ok":true})"); });
  // Registered directly rather than through guarded: no token and no queued replies, but still the
  // CORS headers.
  http_->on("GET", "/health", [this](const net::ServerRequest& request) {
    return with_cors(request, FakeReply::json(200, R"({"status":"ok"})"));
  });
}

}  // namespace corvane::testkit
