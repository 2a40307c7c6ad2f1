// A fake of the provisioning API for tests, on a loopback port of its own.
//
//   auto api = FakeProvisioningApi::start("token-1");
//   api->set_catalog(R"([{"id":"a","name":"A"}])");
//   api->fail_next("GET", "/api/v1/apps", {FakeProvisioningApi::busy(503, "1")});
//   ... the client calls api->base_url() with "Authorization: Bearer token-1" ...
//
// Every route checks the bearer token first (401 with an error message otherwise). Routes:
// GET /api/v1/apps, GET /api/v1/ziti/services, GET /api/v1/ziti/identity/status?machine_id=
// (400 without a machine ID), POST /api/v1/ziti/enroll (400 unless the body is a JSON object with
// the string fields device_name, machine_id, platform and request_id; each accepted enrolment
// gets a new identity id and one-time token), DELETE /api/v1/ziti/identity/{id},
// POST /api/v1/llm/device-assertion (400 unless the body is a JSON object with a string
// machine_id; "fake-assertion" valid for an hour), GET /api/v1/announcements, POST
// /api/v1/announcements/{id}/read, and GET /health (no token needed). The enrolment and assertion answers
// take their shape from the shared contracts (testkit/contracts), which the client's readers read in their
// tests. Scripted replies of fail_next are served first, in order, one per request of that route.
//
// With allow_origins, the API answers a browser page of an allowed origin as the real one does:
// the preflight (OPTIONS) of every route, and Access-Control-Allow-Origin on every answer.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/http_fake.h"

namespace corvane::testkit {

class FakeProvisioningApi {
 public:
  // On 127.0.0.1 at `port` (0: an ephemeral one).
  static std::unique_ptr<FakeProvisioningApi> start(std::string bearer_token, std::uint16_t port = 0);

  std::string base_url() const { return http_->url(); }
  FakeHttpServer& http() { return *http_; }

  void set_token(std::string token);
  // Accepts every token the check accepts instead of the one token.
  void set_token_check(BearerTokenCheck check);
  // Bodies of the read routes (sent as they are with status 200).
  void set_catalog(std::string body);
  void set_services(std::string body);
  void set_identity_status(std::string body);
  // Overrides the enrolment answer's body (otherwise a fresh identity per request).
  void set_enroll_body(std::string body);

  // Overrides the device assertion's answer body.
  void set_device_assertion_body(std::string body);

  // The announcements list (GET /api/v1/announcements; "[]" until set).
  void set_announcements(std::string body);
  // The origins whose pages may call the API from a browser.
  void allow_origins(std::function<bool(std::string_view origin)> allowed);

  // Replies served before the route's own answer, one per request.
  void fail_next(const std::string& method, const std::string& path, std::vector<FakeReply> replies);

  // 429/503-style refusal with a Retry-After header and an error message.
  static FakeReply busy(int status, std::string retry_after);
  // 200 whose body starts and then stalls for `stall` before it ends.
  static FakeReply stalled_body(std::string first_piece, std::string rest, FakeDuration stall);
  // 200 with a JSON array padded to `size` bytes.
  static FakeReply sized_body(std::size_t size);

  std::vector<net::ServerRequest> requests(std::string_view method, std::string_view path) const {
    return http_->requests(method, path);
  }
  // The identity ids handed out by enrolment, in order.
  std::vector<std::string> enrolled_identities() const;

 private:
  FakeProvisioningApi() = default;
  void install_routes();
  std::optional<FakeReply> scripted(const std::string& method, const std::string& path);
  bool authorized(const net::ServerRequest& request) const;
  std::optional<std::string> allowed_origin(const net::ServerRequest& request) const;
  FakeReply with_cors(const net::ServerRequest& request, FakeReply reply) const;

  std::unique_ptr<FakeHttpServer> http_;
  mutable std::mutex mutex_;
  std::string token_;
  BearerTokenCheck token_check_;
  std::string catalog_ = "[]";
  std::string services_ = "[]";
  std::string identity_status_ = R"({"enrolled":false,"revoked":false})";
  std::optional<std::string> enroll_body_;
  std::optional<std::string> assertion_body_;
  std::string announcements_ = "[]";
  std::function<bool(std::string_view)> allowed_origin_;
  std::vector<std::string> identities_;
  std::map<std::string, std::deque<FakeReply>> scripted_;
};

}  // namespace corvane::testkit
