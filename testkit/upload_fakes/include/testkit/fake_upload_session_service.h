// A fake of the upload-session service: POST /upload/sessions grants a session for a fake COS
// bucket (or answers as scripted) and records every request with its bearer token and body.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/fake_cos.h"
#include "testkit/http_fake.h"

namespace corvane::testkit {

struct FakeUploadSessionGrant {
  std::string bucket;
  std::string region;
  std::string object_key = "uploads/2026/input.pdf";
  std::string secret_id;
  std::string secret_key;
  std::optional<std::string> session_token;
  std::string expires_at = "2099-01-01T00:00:00Z";
};

// The grant that lets a client reach `cos`.
FakeUploadSessionGrant grant_for(const FakeCos& cos, std::string object_key = "uploads/2026/input.pdf");

// The JSON answer for a grant.
std::string session_grant_json(const FakeUploadSessionGrant& grant);

class FakeUploadSessionService {
 public:
  static std::unique_ptr<FakeUploadSessionService> start(FakeUploadSessionGrant grant);

  // The base URL to put into the gateway's upload settings ("http://127.0.0.1:PORT/api").
  std::string auth_url() const { return http_->url("/api"); }
  // Answers every later request with this reply instead of the grant.
  void respond_with(FakeReply reply);
  std::vector<net::ServerRequest> session_requests() const;
  FakeHttpServer& http() { return *http_; }

 private:
  std::unique_ptr<FakeHttpServer> http_;
};

}  // namespace corvane::testkit
