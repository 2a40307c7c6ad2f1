// The answer to one command call. A responder answers exactly once, from any thread: the first
// resolve or reject is sent, later ones are ignored. A responder dropped without an answer
// rejects the call with kDroppedCallText, so a page never waits forever.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/bridge_protocol.h"

namespace corvane::shell {

inline constexpr std::string_view kDroppedCallText = "command ended without an answer";

class Responder {
 public:
  // `send` receives the complete reply message; it may be called on any thread.
  using Sender = std::function<void(std::string message)>;

  Responder(Json id, Sender send);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = default;  // copies share the one answer
  Responder& operator=(const Responder&) = default;
  ~Responder() = default;

  // Each returns false when the call had already been answered.
  bool resolve(const Json& value) const;
  bool reject(std::string_view error) const;
  bool answered() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

}  // namespace corvane::shell
