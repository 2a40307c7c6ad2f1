/*
 * Sets up the speech-recognition fake by starting the shared fakes and then registering one
 * handler per route. Each task handler first runs the common request check, with the source header
 * required, and then hands over to a base-class helper for the reply. Only the cancel reply is
 * kept here, under the base's mutex.
 */
#include <nlohmann/json.hpp>

#include "testkit/fake_gateways.h"

namespace corvane::testkit {

std::unique_ptr<FakeAsrGateway> FakeAsrGateway::start(FakeGatewayOptions options,
                                                      std::shared_ptr<FakeCos> cos) {
  // Plain new, because the inherited constructor is protected and std::make_unique could not call
  // it.
  std::unique_ptr<FakeAsrGateway> gateway(new FakeAsrGateway(std::move(options)));
  if (!gateway->start_fakes(std::move(cos))) return nullptr;
  // The handlers keep this raw pointer; returning the unique_ptr moves ownership, not the object,
  // so the address stays the same.
  FakeAsrGateway* g = gateway.get();
  FakeHttpServer& http = *g->http_;
  http.on("GET", "/api/v1/upload/config", [g](const net::ServerRequest& r) {
    if (auto refused = g->check(r, true)) return *refused;
    return g->upload_settings_reply();
  });
  http.on("POST", "/api/v1/tasks/transcribe-cos", [g](const net::ServerRequest& r) {
    if (auto refused = g->check(r, true)) return *refused;
    // Passes no place for the plaintext hash, since this gateway does not compare it with a
    // header.
    if (auto refused = g->check_upload(r, nullptr)) return *refused;
    return g->accept_submit(r, "task_id");
  });
  http.on("GET", "/api/v1/tasks/{task_id}", [g](const net::ServerRequest& r) {
    if (auto refused = g->check(r, true)) return *refused;
    return g->next_status_reply();
  });
  http.on("GET", "/api/v1/tasks/{task_id}/result", [g](const net::ServerRequest& r) {
    if (auto refused = g->check(r, true)) return *refused;
    return g->result_reply();
  });
  http.on("POST", "/api/v1/tasks/{task_id}/cancel", [g](const net::ServerRequest& r) {
    if (auto refused = g->check(r, true)) return *refused;
    // Locked only after check(), which takes the same non-recursive mutex when it refuses.
    std::lock_guard lock(g->mutex_);
    if (g->cancel_reply_) return *g->cancel_reply_;
    // Echoes the id from the path without comparing it with the id a submit handed out.
    return FakeReply::json(
        200, nlohmann::json{{"status", "cancelled"}, {"task_id", std::string(r.param("task_id"))}}.dump());
  });
  http.on("GET", "/healthz", FakeReply::json(200, R"({"status":"ok"})"));
  return gateway;
}

void FakeAsrGateway::set_cancel_reply(FakeReply reply) {
  std::lock_guard lock(mutex_);
  cancel_reply_ = std::move(reply);
}

}  // namespace corvane::testkit
