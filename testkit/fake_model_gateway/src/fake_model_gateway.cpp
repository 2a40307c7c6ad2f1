/*
 * Imitates a model gateway over HTTP: one handler, answer, serves the model list, chat completions
 * and responses. It checks the bearer token and the device assertion, takes at most one queued
 * failure, and only then builds the reply, whole or as a stream of server-sent events. Settings
 * may change while requests are being served, so setters and answer share one mutex, and answer
 * copies what a long reply needs before releasing it.
 */
#include "testkit/fake_model_gateway.h"

#include <map>
#include <optional>

#include "base/json.h"

namespace corvane::testkit {
namespace {

FakeReply openai_error(int status, std::string_view type, std::string_view message) {
  OrderedJson error;
  error["error"]["message"] = message;
  error["error"]["type"] = type;
  error["error"]["param"] = nullptr;
  error["error"]["code"] = nullptr;
  return FakeReply::json(status, to_compact_json(error));
}

// Compact JSON holds no raw line breaks, so one data line is enough; the blank line ends the
// event.
std::string sse(const OrderedJson& event) {
  return "data: " + to_compact_json(event) + "\n\n";
}

// The event line must precede the data, since the blank line that sse appends closes the event.
std::string sse_named(std::string_view name, const OrderedJson& event) {
  return "event: " + std::string(name) + "\n" + sse(event);
}

OrderedJson chat_chunk(std::string_view model, const OrderedJson& delta, const OrderedJson& finish) {
  OrderedJson chunk;
  chunk["id"] = "chatcmpl-fake";
  chunk["object"] = "chat.completion.chunk";
  chunk["created"] = 1700000000;
  chunk["model"] = model;
  OrderedJson choice;
  choice["index"] = 0;
  choice["delta"] = delta;
  choice["finish_reason"] = finish;
  chunk["choices"] = OrderedJson::array({choice});
  return chunk;
}

}  // namespace

std::unique_ptr<FakeModelGateway> FakeModelGateway::start() {
  std::unique_ptr<FakeModelGateway> gateway(new FakeModelGateway());
  gateway->server_ = FakeHttpServer::start();
  if (!gateway->server_) return nullptr;
  // The handlers keep this raw pointer. It stays valid when the unique_ptr is moved, because the
  // object itself does not move. server_ is the last member, so it is destroyed before the
  // settings the handlers read.
  FakeModelGateway* self = gateway.get();
  for (const char* route : {"/v1/models", "/v1/chat/completions", "/v1/responses"}) {
    const std::string method = std::string(route) == "/v1/models" ? "GET" : "POST";
    gateway->server_->on(method, route,
                         [self](const net::ServerRequest& request) { return self->answer(request); });
  }
  return gateway;
}

void FakeModelGateway::set_accepted_token(std::string token) {
  std::lock_guard lock(mutex_);
  accepted_token_ = std::move(token);
}
void FakeModelGateway::set_token_check(BearerTokenCheck check) {
  std::lock_guard lock(mutex_);
  token_check_ = std::move(check);
}
void FakeModelGateway::set_stream_pieces(std::vector<std::string> pieces) {
  std::lock_guard lock(mutex_);
  pieces_ = std::move(pieces);
}
void FakeModelGateway::set_event_interval(std::chrono::milliseconds interval) {
  std::lock_guard lock(mutex_);
  interval_ = interval;
}
// The text is inserted into the reply unparsed, so it must be a valid JSON array.
void FakeModelGateway::set_models_json(std::string data_array) {
  std::lock_guard lock(mutex_);
  models_ = std::move(data_array);
}
void FakeModelGateway::fail_next(GatewayFailure failure) {
  std::lock_guard lock(mutex_);
  failures_.push_back(failure);
}

// Selected by path alone; the method and the answer given play no part.
std::vector<net::ServerRequest> FakeModelGateway::model_requests() const {
  std::vector<net::ServerRequest> out;
  for (auto& request : server_->requests()) {
    if (request.path == "/v1/models" || request.path == "/v1/chat/completions" ||
        request.path == "/v1/responses") {
      out.push_back(std::move(request));
    }
  }
  return out;
}

FakeReply FakeModelGateway::answer(const net::ServerRequest& request) {
  // The settings are read under the lock; the reply is rendered after it, so that a long stream
  // being rendered never holds up the other connections' answers.
  std::unique_lock lock(mutex_);
  auto authorization = request.header("authorization");
  // The check runs with the mutex held, so it must not call this object's setters, which would
  // deadlock.
  if (!bearer_accepted(authorization, accepted_token_, token_check_)) {
    return openai_error(401, "invalid_request_error", "Incorrect API key provided");
  }
  auto assertion = request.header("x-corvane-device-assertion");
  if (!assertion || assertion->empty())
    return openai_error(403, "permission_error", "device assertion required");

  std::optional<GatewayFailure> failure;
  // Taken only after both header checks, so a request refused there leaves the queue as it was. A
  // mid-stream failure is used up by whichever request comes next, even one that does not stream
  // and is answered as usual.
  if (!failures_.empty()) {
    failure = failures_.front();
    failures_.pop_front();
  }
  if (failure == GatewayFailure::unauthorized)
    return openai_error(401, "invalid_request_error", "token rejected");
  if (failure == GatewayFailure::rate_limited) {
    return openai_error(429, "rate_limit_error", "Rate limit reached").with_header("retry-after", "1");
  }
  if (failure == GatewayFailure::server_error)
    return openai_error(500, "server_error", "The server had an error");
  if (failure == GatewayFailure::stall_headers) return FakeReply::hang_forever();
  if (failure == GatewayFailure::drop) return FakeReply::drop_connection();

  if (request.path == "/v1/models") {
    return FakeReply::json(200, R"({"object":"list","data":)" + models_ + "}");
  }
  const std::vector<std::string> pieces = pieces_;
  const std::chrono::milliseconds interval = interval_;
  lock.unlock();

  auto parsed = parse_json_strict(request.body);
  if (!parsed || !parsed->is_object())
    return openai_error(400, "invalid_request_error", "body is not a JSON object");
  const OrderedJson& body = *parsed;
  const std::string model =
      body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : "";
  if (model.empty()) return openai_error(400, "invalid_request_error", "you must provide a model parameter");
  // Only a JSON true selects streaming; "stream":1 or "stream":"true" gets the whole answer.
  const bool stream = body.contains("stream") && body["stream"].is_boolean() && body["stream"].get<bool>();
  const bool chat = request.path == "/v1/chat/completions";
  std::string whole;
  // The default pieces join to "Hello, world!", so both modes carry the same text.
  for (const auto& piece : pieces) whole += piece;

  if (!stream) {
    OrderedJson reply;
    if (chat) {
      reply["id"] = "chatcmpl-fake";
      reply["object"] = "chat.completion";
      reply["created"] = 1700000000;
      reply["model"] = model;
      OrderedJson choice;
      choice["index"] = 0;
      choice["message"] = {{"role", "assistant"}, {"content", whole}};
      choice["finish_reason"] = "stop";
      reply["choices"] = OrderedJson::array({choice});
    } else {
      reply["id"] = "resp_fake";
      reply["object"] = "response";
      reply["status"] = "completed";
      reply["model"] = model;
      OrderedJson content = {{"type", "output_text"}, {"text", whole}};
      reply["output"] = OrderedJson::array({OrderedJson{
          {"type", "message"}, {"role", "assistant"}, {"content", OrderedJson::array({content})}}});
    }
    return FakeReply::json(200, to_compact_json(reply));
  }

  FakeReply reply;
  reply.status = 200;
  reply.headers.add("Content-Type", "text/event-stream");
  reply.headers.add("Cache-Control", "no-cache");
  reply.chunk_interval = interval;
  // Long streams repeat their pieces: each different piece is rendered once.
  std::map<std::string, std::string, std::less<>> rendered;
  // The piece alone is a sufficient key because model and route are fixed within one call. The
  // returned reference stays valid as the map grows, since std::map does not move its elements.
  const auto event_of = [&rendered](const std::string& piece, const auto& render) -> const std::string& {
    auto at = rendered.find(piece);
    if (at == rendered.end()) at = rendered.emplace(piece, render(piece)).first;
    return at->second;
  };
  if (chat) {
    // The role comes first, in a chunk with empty content. The four default pieces give seven
    // chunks: role, four deltas, the stop chunk and [DONE].
    reply.chunks.push_back(sse(chat_chunk(model, {{"role", "assistant"}, {"content", ""}}, nullptr)));
    for (const auto& piece : pieces) {
      reply.chunks.push_back(event_of(piece, [&](const std::string& p) {
        return sse(chat_chunk(model, {{"content", p}}, nullptr));
      }));
    }
    reply.chunks.push_back(sse(chat_chunk(model, OrderedJson::object(), "stop")));
    reply.chunks.push_back("data: [DONE]\n\n");
  } else {
    // Six chunks for the default pieces: created, four deltas, completed. This format ends with
    // response.completed, without a [DONE] line.
    reply.chunks.push_back(sse_named(
        "response.created",
        {{"type", "response.created"}, {"response", {{"id", "resp_fake"}, {"status", "in_progress"}}}}));
    for (const auto& piece : pieces) {
      reply.chunks.push_back(event_of(piece, [](const std::string& p) {
        return sse_named("response.output_text.delta",
                         {{"type", "response.output_text.delta"}, {"delta", p}});
      }));
    }
    reply.chunks.push_back(sse_named(
        "response.completed",
        {{"type", "response.completed"}, {"response", {{"id", "resp_fake"}, {"status", "completed"}}}}));
  }
  // A stream has at least two chunks even with no pieces, so resize only ever shortens. Here the
  // first is sent and the second waits out kFakeHangLimit, which the reader sees as a stall.
  if (failure == GatewayFailure::stall_mid_stream) {
    reply.chunks.resize(2);
    reply.chunk_interval = kFakeHangLimit;
  } else if (failure == GatewayFailure::break_mid_stream) {
    // With the default pieces the client gets the opening event and "Hello", then loses the
    // connection.
    reply.chunks.resize(2);
    reply.cut_after_chunks = true;
  }
  return reply;
}

}  // namespace corvane::testkit
