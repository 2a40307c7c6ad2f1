// A fake link broker for tests: serves a pipe name on the pipe stand-in, reads one request line
// per connection, records it and answers as the test's responder says: a reply record, raw bytes
// (a wrong request id, an oversize reply, garbage), closing without a word, or silence (the pipe
// stays open until the fake stops).
//
//   FakeBroker broker(R"(\\.\pipe\corvane-link-cvcli-test)");
//   broker.respond([](const FakeBrokerRequest& r) { return FakeBrokerAnswer::token(r, aud, "tok", expiry);
//   });
//   ... client uses broker.endpoint() ...
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth_core/broker_protocol.h"
#include "base/json.h"

namespace corvane::testkit {

struct FakeBrokerRequest {
  std::string line;  // the request as received, without its line feed
  OrderedJson json;  // null when the line was not JSON
  std::chrono::steady_clock::time_point received_at{};
  std::string operation() const;
  std::string request_id() const;
  std::string capability() const;
};

struct FakeBrokerAnswer {
  std::string bytes;  // written, then the pipe is closed
  bool hang = false;  // write nothing and keep the pipe open

  // A reply record (a line feed is appended).
  static FakeBrokerAnswer reply(const cvcli::auth::BrokerResponse& response);
  // Success for "get_access_token": signed in, connected, the token for `audience`.
  static FakeBrokerAnswer token(const FakeBrokerRequest& request, std::string audience,
                                std::string access_token, UtcInstant expires_at);
  // Success for "status".
  static FakeBrokerAnswer status(const FakeBrokerRequest& request, bool authenticated, bool connected,
                                 std::optional<cvcli::auth::UserProfile> user = std::nullopt);
  // Success for "launch": a fresh endpoint and session capability.
  static FakeBrokerAnswer launch(const FakeBrokerRequest& request, std::string endpoint,
                                 std::string capability);
  // `success` false with the error code.
  static FakeBrokerAnswer error(const FakeBrokerRequest& request, std::string code);
  static FakeBrokerAnswer raw(std::string bytes);
  static FakeBrokerAnswer silence();
  static FakeBrokerAnswer close_without_reply();
};

using FakeBrokerResponder = std::function<FakeBrokerAnswer(const FakeBrokerRequest&)>;

class FakeBroker {
 public:
  // Serves `pipe_name` at once (first instance of the name).
  explicit FakeBroker(std::string pipe_name);
  ~FakeBroker();  // stop()

  const std::string& endpoint() const;
  void respond(FakeBrokerResponder responder);
  std::vector<FakeBrokerRequest> requests() const;
  std::size_t connection_count() const;
  // Stops serving: open connections are closed and the name disappears.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A capability of the required length, distinct per `seed`.
std::string test_capability(char seed);

// Writes the descriptor file (protocol 1).
void write_test_descriptor(const std::filesystem::path& path, const std::string& endpoint,
                           const std::string& bootstrap_capability);

}  // namespace corvane::testkit
