// A peer that answers HTTP requests with scripted raw bytes, for tests of readers that must hold
// out against a peer lying about the framing: an endless chunk line or trailer, a length larger
// than sent, bytes after the answer, an answer nobody asked for, a close while idle.
//
//   auto peer = ScriptedPeer::start([](const ScriptedRequest& request) {
//     ScriptedAnswer answer;
//     answer.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;";
//     answer.endless = std::string(4096, 'x');  // the extension never ends
//     return answer;
//   });
//   ... a client sends to peer->url("/x") ...
//   EXPECT_LT(peer->endless_bytes_written(), 16u << 20);
//
// It listens on 127.0.0.1 (an ephemeral port) and serves each connection in turn of its requests:
// a request is its head up to the blank line and a body of its Content-Length. For each, the
// script gives the answer: bytes written at once, then `endless` written again and again while the
// reader takes it (up to `endless_limit` bytes), then after a pause the `later` bytes, then the
// connection is closed or the next request is read. Everything runs on one thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testkit {

struct ScriptedRequest {
  std::size_t connection = 0;  // 1 for the first connection accepted
  std::size_t index = 0;       // 0 for the first request on its connection
  std::string head;            // request line and fields, up to and with the blank line
  std::string body;

  // The request target of the request line ("/path?query").
  std::string target() const;
  // The first field of that name (compared without regard to case), its value trimmed.
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedAnswer {
  std::string bytes;
  std::string endless;
  std::size_t endless_limit = 64u * 1024 * 1024;
  std::chrono::milliseconds pause{0};  // before `later`
  std::string later;
  bool close = false;  // after `later`; else the next request on the connection is read
};

using PeerScript = std::function<ScriptedAnswer(const ScriptedRequest& request)>;

class ScriptedPeer {
 public:
  // Null when no port could be bound.
  static std::unique_ptr<ScriptedPeer> start(PeerScript script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const noexcept;
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path) const;

  std::vector<ScriptedRequest> requests() const;
  std::size_t connections() const;
  // Bytes of `endless` written so far, over every answer.
  std::size_t endless_bytes_written() const;
  // Waits until `count` answers have been written whole (their `later` bytes and close included);
  // false when `timeout` passed first.
  bool wait_for_answers(std::size_t count, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  explicit ScriptedPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testkit
