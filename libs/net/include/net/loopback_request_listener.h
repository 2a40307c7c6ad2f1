// A loopback listener that serves one request per connection: the receiving end of a browser's
// return to a sign-in redirect. Any local program can connect to such a port, so every
// connection is served at once, all of them concurrently on one event loop, each within bounds
// of its own (its request head, then its answer, then writing it): idle, slow or stray
// connections never hold up the one request that matters, and cost no thread. The owner reads
// each head, answers it (at once, or later from any thread) and says when to stop.
//
// A head is every byte received up to and including the read (of at most 1024 bytes) in which
// CR LF CR LF first appears, so it may hold bytes after the blank line; when more than
// `max_head_bytes` arrive first, the first `max_head_bytes` are handed over as an incomplete head.
// A connection whose head does not arrive within `head_timeout`, or that closes first, gets the
// fallback reply, as does one whose answer is not given within `answer_timeout` or is dropped.
// Every answer is written within `write_timeout`, and within the same bound what the peer still
// sends is read away (at most 64 KiB) before the connection is closed, so that the peer sees the
// answer rather than a reset.
//
// Threads: `serve` runs the loop on the calling thread; `stop` and RequestReply::send may be
// called from any thread. The listener must outlive `serve`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane::net {

struct RequestListenerLimits {
  std::chrono::milliseconds head_timeout{2000};
  std::chrono::milliseconds answer_timeout{9000};
  std::chrono::milliseconds write_timeout{2000};
  std::size_t max_head_bytes = 16384;
  // Open connections at most; at the limit the oldest one that waits on its peer alone (for its
  // head, or to read away after its answer) is closed to make room, so a flood of idle
  // connections cannot lock the port.
  std::size_t max_connections = 128;
  // Accept failures (out of descriptors and the like) are waited out: the first wait, doubled
  // after each further consecutive failure up to the cap.
  std::chrono::milliseconds accept_retry_base{50};
  std::chrono::milliseconds accept_retry_cap{2000};
};

struct RequestHead {
  std::string bytes;
  bool complete = true;  // false: cut at max_head_bytes before a blank line came
};

// The answer to one connection: given at most once, from any thread. An answer never given
// (the object dropped, or not given within answer_timeout) is the fallback reply.
class RequestReply {
 public:
  struct Slot;
  explicit RequestReply(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  RequestReply(RequestReply&&) noexcept = default;
  RequestReply& operator=(RequestReply&& other) noexcept;
  RequestReply(const RequestReply&) = delete;
  RequestReply& operator=(const RequestReply&) = delete;
  ~RequestReply();

  void send(std::string bytes);
  // Whether the connection still waits for this answer (false once it was given, or the
  // connection gave up or ended): work for an answer nobody waits for can be skipped.
  bool awaited() const;

 private:
  std::shared_ptr<Slot> slot_;
};

// An accept failure, for the owner's log: its text, how many failed in a row, and the wait
// before the next attempt.
using AcceptFailureReport =
    std::function<void(const std::string& error, std::uint32_t consecutive, std::chrono::milliseconds retry)>;

class LoopbackRequestListener {
 public:
  // Called on the loop's thread for each head; must return at once.
  using HeadHandler = std::function<void(RequestHead head, RequestReply reply)>;

  // Binds 127.0.0.1 at the first port of `ports` that can be bound (a port another socket
  // listens on never is; one with closed connections lingering on it is); the error is the last
  // port's.
  static Result<std::shared_ptr<LoopbackRequestListener>> bind(const std::vector<std::uint16_t>& ports);

  LoopbackRequestListener(const LoopbackRequestListener&) = delete;
  LoopbackRequestListener& operator=(const LoopbackRequestListener&) = delete;
  ~LoopbackRequestListener();

  std::uint16_t port() const;

  // Serves until stop() or, when given, until `until` passes. Returns once the listening socket
  // is closed and every connection has ended (each within its own bounds).
  void serve(HeadHandler on_head, RequestListenerLimits limits, std::string fallback_reply,
             std::optional<std::chrono::steady_clock::time_point> until = std::nullopt,
             AcceptFailureReport on_accept_failure = nullptr);

  // Stops accepting: once it returns the listening socket is closed (its port can be bound
  // again) and connections still waiting for their head are closed; answers already on their
  // way are still written. Any thread, any time, also before serve() or from a handler.
  void stop();

  struct State;

 private:
  explicit LoopbackRequestListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::net
