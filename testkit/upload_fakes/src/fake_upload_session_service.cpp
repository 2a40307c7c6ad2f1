/*
 * Serves one scripted route on a local HTTP server: start installs the grant as its JSON answer,
 * respond_with puts another reply on the same route, and session_requests reads back what arrived
 * there.
 */
#include "testkit/fake_upload_session_service.h"

#include <nlohmann/json.hpp>

namespace corvane::testkit {

namespace {
// The "/api" prefix must match the one in auth_url(), or clients would miss the route.
constexpr char kSessionsPath[] = "/api/upload/sessions";
}

FakeUploadSessionGrant grant_for(const FakeCos& cos, std::string object_key) {
  const auto& o = cos.options();
  // Filled by position, so the order must follow the fields of FakeUploadSessionGrant.
  return FakeUploadSessionGrant{o.bucket,     o.region,        std::move(object_key), o.secret_id,
                                o.secret_key, o.session_token, "2099-01-01T00:00:00Z"};
}

std::string session_grant_json(const FakeUploadSessionGrant& grant) {
  nlohmann::ordered_json j;
  j["bucket"] = grant.bucket;
  j["region"] = grant.region;
  j["object_key"] = grant.object_key;
  j["secret_id"] = grant.secret_id;
  j["secret_key"] = grant.secret_key;
  // A missing token is sent as JSON null, so the field is present either way.
  j["session_token"] = grant.session_token ? nlohmann::ordered_json(*grant.session_token) : nullptr;
  j["expires_at"] = grant.expires_at;
  j["wrapping_key_id"] = "fake-wrapping-key-1";
  return j.dump();
}

// The answer is rendered once, here. Returns null when the HTTP server does not start.
std::unique_ptr<FakeUploadSessionService> FakeUploadSessionService::start(FakeUploadSessionGrant grant) {
  auto service = std::unique_ptr<FakeUploadSessionService>(new FakeUploadSessionService());
  service->http_ = FakeHttpServer::start();
  if (!service->http_) return nullptr;
  service->http_->on("POST", kSessionsPath, FakeReply::json(201, session_grant_json(grant)));
  return service;
}

void FakeUploadSessionService::respond_with(FakeReply reply) {
  http_->on("POST", kSessionsPath, std::move(reply));
}

std::vector<net::ServerRequest> FakeUploadSessionService::session_requests() const {
  return http_->requests("POST", kSessionsPath);
}

}  // namespace corvane::testkit
