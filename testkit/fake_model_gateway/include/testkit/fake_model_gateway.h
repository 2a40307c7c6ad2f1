// A fake of the group's model gateway, speaking the OpenAI wire format:
//   GET  /v1/models            {"object":"list","data":[...]}
//   POST /v1/chat/completions  a chat.completion, or with "stream":true chat.completion.chunk
//                              events ("data: {...}\n\n" ... "data: [DONE]\n\n")
//   POST /v1/responses         a response, or with "stream":true response.* events
// Every request must carry "Authorization: Bearer <accepted token>" (else 401 with an OpenAI
// error body) and a non-empty "x-corvane-device-assertion" (else 403). Failures are scripted
// per request with `fail_next`; a stream's events are sent `event_interval` apart, one event per
// chunk, so a reader can tell relayed events from buffered ones.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/http_fake.h"

namespace corvane::testkit {

enum class GatewayFailure {
  unauthorized,      // 401 with an OpenAI error body
  rate_limited,      // 429 with an OpenAI error body and Retry-After
  server_error,      // 500 with an OpenAI error body
  stall_headers,     // never answers
  stall_mid_stream,  // sends the first event of a stream, then nothing
  break_mid_stream,  // sends two events of a stream, then closes the connection
  drop,              // closes the connection without answering
};

class FakeModelGateway {
 public:
  static std::unique_ptr<FakeModelGateway> start();

  std::string base_url() const { return server_->url(""); }
  FakeHttpServer& server() { return *server_; }

  void set_accepted_token(std::string token);
  // Accepts every token the check accepts instead of the one token.
  void set_token_check(BearerTokenCheck check);
  // The content pieces a streamed answer sends (one event each).
  void set_stream_pieces(std::vector<std::string> pieces);
  void set_event_interval(std::chrono::milliseconds interval);
  // The models of GET /v1/models: the "data" array as JSON text.
  void set_models_json(std::string data_array);
  // The next request to a model route fails this way (queued, one per request).
  void fail_next(GatewayFailure failure);

  // Requests to the model routes so far.
  std::vector<net::ServerRequest> model_requests() const;

 private:
  FakeModelGateway() = default;
  FakeReply answer(const net::ServerRequest& request);

  mutable std::mutex mutex_;
  std::string accepted_token_ = "model-token";
  BearerTokenCheck token_check_;
  std::vector<std::string> pieces_ = {"Hello", ", ", "world", "!"};
  std::chrono::milliseconds interval_{20};
  std::string models_ = R"([{"id":"corvane-chat","object":"model","owned_by":"corvane"}])";
  std::deque<GatewayFailure> failures_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace corvane::testkit
