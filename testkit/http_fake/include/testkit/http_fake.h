// A fake HTTP peer for tests: a loopback server on an ephemeral port whose routes are scripted
// while it runs, which records every request it receives and can answer late, never, by
// dropping the connection, or as a slow chunked stream.
//
//   auto fake = FakeHttpServer::start();
//   fake->on("POST", "/oidc/token", FakeReply::json(200, R"({"access_token":"t"})"));
//   fake->on("GET", "/v1/jobs/{task_id}", [](const net::ServerRequest& r) {
//     return FakeReply::json(200, "{\"id\":\"" + std::string(r.param("task_id")) + "\"}");
//   });
//   ... client talks to fake->url("/oidc/token") ...
//   EXPECT_EQ(fake->requests("POST", "/oidc/token").size(), 1u);
//
// A route answers every matching request; on_sequence answers with its replies in order and then
// keeps repeating the last. Routes added later win over earlier ones with the same pattern.
// Unmatched requests are recorded and answered 404.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/headers.h"
#include "net/http_server.h"
#include "net/router.h"

namespace corvane::testkit {

using FakeDuration = std::chrono::milliseconds;

// Decides whether a bearer token is accepted (a fake that is given one checks with it instead of
// comparing with its single expected token; the sandbox verifies its provider's signed tokens).
using BearerTokenCheck = std::function<bool(std::string_view token)>;

// True when `authorization` is "Bearer <token>" and the token passes `check` (when set) or
// equals `expected` (otherwise).
bool bearer_accepted(std::optional<std::string_view> authorization, std::string_view expected,
                     const BearerTokenCheck& check);

// How long a hanging reply waits at most (the server's stop ends it sooner).
inline constexpr FakeDuration kFakeHangLimit{120'000};

struct FakeReply {
  int status = 200;
  net::Headers headers;
  std::string body;
  FakeDuration delay{0};  // wait before answering
  bool hang = false;      // never answer (until the fake stops or kFakeHangLimit passes)
  bool drop = false;      // close the connection without answering
  // When non-empty, the reply is sent chunked: the body pieces in order, chunk_interval apart.
  std::vector<std::string> chunks;
  FakeDuration chunk_interval{0};
  // With chunks: close the connection after the last piece instead of ending the stream, so the
  // reply's body breaks off.
  bool cut_after_chunks = false;

  static FakeReply text(int status, std::string body);
  static FakeReply json(int status, std::string body);
  static FakeReply hang_forever();
  static FakeReply drop_connection();
  FakeReply& after(FakeDuration wait) {
    delay = wait;
    return *this;
  }
  FakeReply& with_header(std::string name, std::string value) {
    headers.add(std::move(name), std::move(value));
    return *this;
  }
};

using FakeResponder = std::function<FakeReply(const net::ServerRequest&)>;

struct FakeHttpOptions {
  std::size_t max_body_bytes = 64u * 1024 * 1024;
  // For a request's head (and an idle keep-alive connection), and again for its body.
  std::chrono::milliseconds read_timeout{10'000};
  std::chrono::milliseconds stop_grace{200};
  int threads = 2;
  // 0: an ephemeral port.
  std::uint16_t port = 0;
};

class FakeHttpServer {
 public:
  // Starts on 127.0.0.1 with the options' port. On failure returns null and, when `error` is
  // given, the reason there.
  static std::unique_ptr<FakeHttpServer> start(FakeHttpOptions options = {}, std::string* error = nullptr);
  ~FakeHttpServer();

  std::uint16_t port() const noexcept { return server_->port(); }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "") const;

  void on(std::string method, std::string pattern, FakeReply reply);
  void on(std::string method, std::string pattern, FakeResponder responder);
  void on_sequence(std::string method, std::string pattern, std::vector<FakeReply> replies);
  // Removes every scripted route.
  void clear_routes();

  // Every request received so far (recorded before it is answered), in arrival order.
  std::vector<net::ServerRequest> requests() const;
  // Those with this method and exact path (query not included).
  std::vector<net::ServerRequest> requests(std::string_view method, std::string_view path) const;
  std::size_t request_count() const;
  // Waits until at least `count` requests have arrived; false when `timeout` passes first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Stops the server; hanging and delayed replies end with the connection.
  void stop();

 private:
  struct Shared;
  FakeHttpServer(std::shared_ptr<Shared> shared, std::unique_ptr<net::BackgroundHttpServer> server);

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<net::BackgroundHttpServer> server_;
};

}  // namespace corvane::testkit
