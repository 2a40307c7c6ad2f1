/*
 * Sets up the document-recognition fake: it starts the shared fakes, then registers handlers that
 * check each task request and answer through the base class. Submitting is the strictest route, as
 * it also needs the source header, a stored object and a matching file hash. Artifacts are kept
 * here and guarded by the base's mutex.
 */
#include <nlohmann/json.hpp>

#include "testkit/fake_gateways.h"

namespace corvane::testkit {

std::unique_ptr<FakeOcrGateway> FakeOcrGateway::start(FakeGatewayOptions options,
                                                      std::shared_ptr<FakeCos> cos) {
  std::unique_ptr<FakeOcrGateway> gateway(new FakeOcrGateway(std::move(options)));
  if (!gateway->start_fakes(std::move(cos))) return nullptr;
  FakeOcrGateway* g = gateway.get();
  FakeHttpServer& http = *g->http_;
  http.on("GET", "/v1/upload/config", [g](const net::ServerRequest& r) {
    // The source header is required only for the submit; the reading routes pass false.
    if (auto refused = g->check(r, false)) return *refused;
    return g->upload_settings_reply();
  });
  http.on("POST", "/v1/documents-cos", [g](const net::ServerRequest& r) {
    if (auto refused = g->check(r, true)) return *refused;
    std::string plaintext_hash;
    // Does two jobs: it refuses a submit whose object is not stored, and hands back the hash the
    // body declares for the comparison below.
    if (auto refused = g->check_upload(r, &plaintext_hash)) return *refused;
    if (r.header("X-CV-File-Hash").value_or("") != plaintext_hash) {
      // The lock lives only inside this branch, because accept_submit() below takes the same
      // mutex.
      std::lock_guard lock(g->mutex_);
      g->refusals_.push_back("400 POST /v1/documents-cos: X-CV-File-Hash is not the upload's plaintext hash");
      return FakeReply::json(400, R"({"detail":"X-CV-File-Hash mismatch"})");
    }
    // This gateway names the id "job_id" in its reply, though its routes call the parameter
    // task_id.
    return g->accept_submit(r, "job_id");
  });
  http.on("GET", "/v1/jobs/{task_id}", [g](const net::ServerRequest& r) {
    if (auto refused = g->check(r, false)) return *refused;
    return g->next_status_reply();
  });
  http.on("GET", "/v1/results/{task_id}", [g](const net::ServerRequest& r) {
    if (auto refused = g->check(r, false)) return *refused;
    return g->result_reply();
  });
  http.on("GET", "/v1/results/{task_id}/artifacts/{name}", [g](const net::ServerRequest& r) {
    if (auto refused = g->check(r, false)) return *refused;
    // Taken after check(), which may lock the same mutex, and held during the search because a
    // test may add artifacts meanwhile.
    std::lock_guard lock(g->mutex_);
    for (const auto& [name, body] : g->artifacts_) {
      if (name == r.param("name")) return FakeReply::text(200, body);
    }
    return FakeReply::json(404, R"({"detail":"artifact not found"})");
  });
  // The health and capabilities replies are fixed and skip the token and header checks.
  http.on("GET", "/health", FakeReply::json(200, R"({"status":"ok"})"));
  http.on("GET", "/v1/capabilities",
          FakeReply::json(
              200, R"({"agent_tools":{"submit_document_job":{}},"default_strategy":"mineru_primary"})"));
  return gateway;
}

void FakeOcrGateway::set_artifact(std::string name, std::string body) {
  std::lock_guard lock(mutex_);
  // Appends without replacing, and the lookup returns the first match, so give each artifact name
  // once.
  artifacts_.emplace_back(std::move(name), std::move(body));
}

}  // namespace corvane::testkit
