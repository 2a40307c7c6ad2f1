/*
 * Sends at most one answer per call: the first resolve or reject claims the shared slot, and a
 * slot released unanswered sends an error from its destructor.
 */
#include "shell/responder.h"

#include <atomic>

namespace corvane::shell {

struct Responder::Slot {
  Json id;
  Sender send;
  std::atomic<bool> answered{false};

  // exchange returns the former value, so of several threads racing to answer just one gets true
  // and the others send nothing.
  bool claim() { return !answered.exchange(true, std::memory_order_acq_rel); }

  ~Slot() {
    if (claim() && send) send(result_error_message(id, kDroppedCallText));
  }
};

Responder::Responder(Json id, Sender send) : slot_(std::make_shared<Slot>()) {
  slot_->id = std::move(id);
  slot_->send = std::move(send);
}

bool Responder::resolve(const Json& value) const {
  if (!slot_ || !slot_->claim()) return false;
  if (slot_->send) slot_->send(result_ok_message(slot_->id, value));
  return true;
}

bool Responder::reject(std::string_view error) const {
  if (!slot_ || !slot_->claim()) return false;
  if (slot_->send) slot_->send(result_error_message(slot_->id, error));
  return true;
}

bool Responder::answered() const {
  return slot_ && slot_->answered.load(std::memory_order_acquire);
}

}  // namespace corvane::shell
