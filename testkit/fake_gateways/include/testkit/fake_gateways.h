// Fakes of the OCR and speech-recognition gateways on loopback ports.
//
// Each follows its gateway's routes, refuses a request whose bearer token is not the expected one
// (401) or that lacks the tool's headers (400: X-CV-Tool "cvcli", X-CV-Tool-Version "0.5.7", an
// X-CV-Request-Id of "req_" and 32 lower-case hexadecimal digits; the submit requests also
// X-CV-Source, and the OCR submit X-CV-File-Hash equal to the uploaded plaintext hash), hands out
// upload settings that lead to its own fake upload-session service and fake COS, accepts a
// submit only for an object that is really stored in the fake COS, and moves each task through
// scripted states (the last state repeats).
//
//   auto ocr = FakeOcrGateway::start();
//   ocr->script_states({"queued", "running", "success"});
//   ocr->set_result(R"({"artifacts":[{"name":"out/mineru.md"}]})");
//   ocr->set_artifact("out/mineru.md", "# Title\n");
//   ... client with base URL ocr->base_url(), token ocr->access_token(), COS endpoint
//       {"http", "localhost", ocr->cos().port()} ...
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testkit/fake_cos.h"
#include "testkit/fake_upload_session_service.h"
#include "testkit/http_fake.h"

namespace corvane::testkit {

struct FakeGatewayOptions {
  std::string access_token = "fake-gateway-token";
  std::string task_id = "task-0001";
  std::string object_key = "uploads/2026/input.bin";
  // Sent as part_size in the upload settings when set.
  std::optional<std::uint64_t> part_size;
  // Whether the fake COS keeps part bodies (tests of large uploads turn it off to save memory).
  bool keep_cos_bodies = true;
  // When set, decides instead of the comparison with access_token.
  BearerTokenCheck token_check{};
};

// What every gateway fake shares: the upload fakes, the scripted task states and the request
// checks.
class FakeGatewayBase {
 public:
  virtual ~FakeGatewayBase();

  std::string base_url() const { return http_->url(); }
  const std::string& access_token() const { return options_.access_token; }
  FakeHttpServer& http() { return *http_; }
  FakeCos& cos() { return *cos_; }
  FakeUploadSessionService& sessions() { return *sessions_; }
  // The wrapping key that every upload-settings reply of this gateway names (random per gateway),
  // for the independent decryption of what a client uploaded.
  const std::string& wrapping_key_hex() const { return wrapping_key_hex_; }

  // The task id the next submit answers.
  void set_task_id(std::string task_id);
  // The states the status route reports, one per request, the last one repeating.
  void script_states(std::vector<std::string> states);
  // The whole JSON bodies the status route answers in order (instead of states).
  void script_status_bodies(std::vector<std::string> bodies);
  // The result route's JSON body.
  void set_result(std::string body);
  // Every request refused by the checks, with the reason ("401 ...", "400 ...").
  std::vector<std::string> refusals() const;
  // The submit requests accepted so far.
  std::vector<net::ServerRequest> submits() const;

 protected:
  explicit FakeGatewayBase(FakeGatewayOptions options) : options_(std::move(options)) {}
  // `cos`: the object store to hand out and check submits against; a fresh one when empty.
  bool start_fakes(std::shared_ptr<FakeCos> cos);
  // Empty when the request passes the checks, else the refusal (recorded).
  std::optional<FakeReply> check(const net::ServerRequest& request, bool needs_source);
  FakeReply upload_settings_reply();
  // 400 unless the body's upload.object_key names a stored object; records the submit.
  std::optional<FakeReply> check_upload(const net::ServerRequest& request, std::string* plaintext_hash);
  FakeReply accept_submit(const net::ServerRequest& request, const char* id_key);
  FakeReply next_status_reply();
  FakeReply result_reply();

  FakeGatewayOptions options_;
  std::string wrapping_key_hex_;
  std::string manifest_key_hex_;
  std::string state_key_hex_;
  std::unique_ptr<FakeHttpServer> http_;
  std::shared_ptr<FakeCos> cos_;
  std::unique_ptr<FakeUploadSessionService> sessions_;
  mutable std::mutex mutex_;
  std::vector<std::string> status_bodies_;
  std::size_t status_index_ = 0;
  std::string result_body_ = "{}";
  std::vector<std::string> refusals_;
  std::vector<net::ServerRequest> submits_;
};

// Routes: GET /v1/upload/config, POST /v1/documents-cos, GET /v1/jobs/{task_id},
// GET /v1/results/{task_id}, GET /v1/results/{task_id}/artifacts/{name}, GET /health,
// GET /v1/capabilities.
class FakeOcrGateway : public FakeGatewayBase {
 public:
  // Gateways given one `cos` share that object store, so that one client whose uploads all go to
  // one COS endpoint can use both; each starts its own when none is given.
  static std::unique_ptr<FakeOcrGateway> start(FakeGatewayOptions options = {},
                                               std::shared_ptr<FakeCos> cos = {});
  // An artifact's body, by its (decoded) name.
  void set_artifact(std::string name, std::string body);

 private:
  using FakeGatewayBase::FakeGatewayBase;
  std::vector<std::pair<std::string, std::string>> artifacts_;
};

// Routes: GET /api/v1/upload/config, POST /api/v1/tasks/transcribe-cos,
// GET /api/v1/tasks/{task_id}, GET /api/v1/tasks/{task_id}/result,
// POST /api/v1/tasks/{task_id}/cancel, GET /healthz. Every request must carry X-CV-Source.
class FakeAsrGateway : public FakeGatewayBase {
 public:
  static std::unique_ptr<FakeAsrGateway> start(FakeGatewayOptions options = {},
                                               std::shared_ptr<FakeCos> cos = {});
  // The cancel route's reply (default 200 {"status":"cancelled"}).
  void set_cancel_reply(FakeReply reply);

 private:
  using FakeGatewayBase::FakeGatewayBase;
  std::optional<FakeReply> cancel_reply_;
};

}  // namespace corvane::testkit
