/*
 * Holds the machinery both gateway fakes share: starting the object store, session service and
 * HTTP server, checking requests, and producing the scripted replies. A route handler calls
 * check() first, for a submit then check_upload() and accept_submit(), and otherwise one of the
 * reply helpers. One mutex guards the scripts, the task id and the records, because tests change
 * and read them while the server answers. The helpers take that mutex themselves, so a caller must
 * not hold it.
 */
#include <nlohmann/json.hpp>

#include "base/random.h"
#include "testkit/fake_gateways.h"

namespace corvane::testkit {
namespace {

// Expects 36 characters, the 4 of "req_" plus 32 digits; upper-case A to F is refused.
bool is_request_id(std::string_view id) {
  if (id.size() != 36 || !id.starts_with("req_")) return false;
  for (char c : id.substr(4)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

FakeReply refusal(int status, std::string detail) {
  return FakeReply::json(status, nlohmann::json{{"detail", std::move(detail)}}.dump());
}

}  // namespace

// Stops the server before any member goes away. Members are destroyed in reverse order of
// declaration, so without this the mutex and the records would be gone while the server could
// still call handlers that use them. The pointer is null when start_fakes() gave up early.
FakeGatewayBase::~FakeGatewayBase() {
  if (http_) http_->stop();
}

bool FakeGatewayBase::start_fakes(std::shared_ptr<FakeCos> cos) {
  FakeCosOptions cos_options;
  cos_options.keep_bodies = options_.keep_cos_bodies;
  // The body-keeping option reaches only a store made here; a store passed in keeps its own
  // settings.
  cos_ = cos ? std::move(cos) : std::shared_ptr<FakeCos>(FakeCos::start(cos_options));
  wrapping_key_hex_ = random_hex(32);
  manifest_key_hex_ = random_hex(32);
  state_key_hex_ = random_hex(32);
  if (!cos_) return false;
  // The grant is built from the store and the object key, so the store must be running first,
  // hence the null test above.
  sessions_ = FakeUploadSessionService::start(grant_for(*cos_, options_.object_key));
  http_ = FakeHttpServer::start();
  return sessions_ && http_;
}

void FakeGatewayBase::set_task_id(std::string task_id) {
  std::lock_guard lock(mutex_);
  options_.task_id = std::move(task_id);
}

// Turns each state into a body, so "queued" becomes {"status":"queued"}. It takes no lock itself
// because script_status_bodies() does, and the mutex is not recursive.
void FakeGatewayBase::script_states(std::vector<std::string> states) {
  std::vector<std::string> bodies;
  for (auto& state : states) bodies.push_back(nlohmann::json{{"status", state}}.dump());
  script_status_bodies(std::move(bodies));
}

void FakeGatewayBase::script_status_bodies(std::vector<std::string> bodies) {
  std::lock_guard lock(mutex_);
  status_bodies_ = std::move(bodies);
  // A new script starts from its first body, however many status requests came before.
  status_index_ = 0;
}

void FakeGatewayBase::set_result(std::string body) {
  std::lock_guard lock(mutex_);
  result_body_ = std::move(body);
}

std::vector<std::string> FakeGatewayBase::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

std::vector<net::ServerRequest> FakeGatewayBase::submits() const {
  std::lock_guard lock(mutex_);
  return submits_;
}

// Reports only the first problem found, with the token tested first: a request with a bad token
// and bad headers gets 401, not 400. The lock is taken only for recording a refusal.
std::optional<FakeReply> FakeGatewayBase::check(const net::ServerRequest& request, bool needs_source) {
  std::string problem;
  int status = 400;
  if (!bearer_accepted(request.header("Authorization"), options_.access_token, options_.token_check)) {
    status = 401;
    problem = "bearer token missing or wrong";
  } else if (request.header("X-CV-Tool").value_or("") != "cvcli") {
    problem = "X-CV-Tool missing or wrong";
  } else if (request.header("X-CV-Tool-Version").value_or("") != "0.5.7") {
    problem = "X-CV-Tool-Version missing or wrong";
  } else if (!is_request_id(request.header("X-CV-Request-Id").value_or(""))) {
    problem = "X-CV-Request-Id missing or malformed";
  } else if (needs_source && request.header("X-CV-Source").value_or("").empty()) {
    problem = "X-CV-Source missing";
  }
  if (problem.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  refusals_.push_back(std::to_string(status) + " " + request.method + " " + request.path + ": " + problem);
  return refusal(status, problem);
}

FakeReply FakeGatewayBase::upload_settings_reply() {
  nlohmann::json settings{{"auth_url", sessions_->auth_url()},
                          {"wrapping_key_hex", wrapping_key_hex_},
                          {"manifest_key_hex", manifest_key_hex_},
                          {"state_key_hex", state_key_hex_}};
  // Left out entirely when unset, so the client sees no part_size key instead of a null.
  if (options_.part_size) settings["part_size"] = *options_.part_size;
  return FakeReply::json(200, settings.dump());
}

std::optional<FakeReply> FakeGatewayBase::check_upload(const net::ServerRequest& request,
                                                       std::string* plaintext_hash) {
  // Parsing with exceptions off turns malformed JSON into a discarded value, which the next test
  // refuses with a 400 instead of throwing out of the handler.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  std::string problem;
  if (body.is_discarded() || !body.is_object() || !body.contains("upload") || !body["upload"].is_object()) {
    problem = "body is not a submit object with upload";
  } else {
    const auto& upload = body["upload"];
    const std::string key = upload.value("object_key", std::string());
    if (!cos_->object(key)) problem = "upload.object_key names no stored object";
    // Filled even when the object is missing, but not when the body is malformed, so callers
    // should use it only after an empty result.
    if (plaintext_hash) *plaintext_hash = upload.value("plaintext_hash", std::string());
  }
  if (problem.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  refusals_.push_back("400 " + request.method + " " + request.path + ": " + problem);
  return refusal(400, problem);
}

// Call it only after the checks have passed, since submits() is meant to list accepted requests.
// The reply says "queued" whatever the script holds; scripted states begin with the first status
// request.
FakeReply FakeGatewayBase::accept_submit(const net::ServerRequest& request, const char* id_key) {
  std::lock_guard lock(mutex_);
  submits_.push_back(request);
  return FakeReply::json(200, nlohmann::json{{id_key, options_.task_id}, {"status", "queued"}}.dump());
}

FakeReply FakeGatewayBase::next_status_reply() {
  std::lock_guard lock(mutex_);
  if (status_bodies_.empty()) return FakeReply::json(200, R"({"status":"running"})");
  // With three bodies, requests use indexes 0, 1 and 2, and from then on min(3, 2) keeps giving
  // the last. The empty case must return earlier, as size() - 1 would wrap around. The index is
  // shared by all task ids.
  const std::string& body = status_bodies_[std::min(status_index_, status_bodies_.size() - 1)];
  ++status_index_;
  return FakeReply::json(200, body);
}

FakeReply FakeGatewayBase::result_reply() {
  std::lock_guard lock(mutex_);
  return FakeReply::json(200, result_body_);
}

}  // namespace corvane::testkit
