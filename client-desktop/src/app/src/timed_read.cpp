#include "app/timed_read.h"

#include <map>
#include <mutex>

namespace corvane::client {

std::shared_ptr<Gate> read_gate(std::string_view gate_name) {
  static std::mutex mutex;
  static auto* gates = new std::map<std::string, std::shared_ptr<Gate>, std::less<>>();
  std::lock_guard lock(mutex);
  auto it = gates->find(gate_name);
  if (it == gates->end()) it = gates->emplace(std::string(gate_name), Gate::create()).first;
  return it->second;
}

std::string read_still_busy_text(std::string_view label) {
  return std::string(label) + " read is still busy from an earlier request";
}

std::string read_gate_unavailable_text(std::string_view label) {
  return std::string(label) + " read gate is unavailable";
}

std::string read_timed_out_text(std::string_view label, std::chrono::milliseconds timeout) {
  return std::string(label) + " read timed out after " + std::to_string(timeout.count()) + "ms";
}

std::string read_task_failed_text(std::string_view label, std::string_view failure) {
  return std::string(label) + " read task failed: " + std::string(failure);
}

}  // namespace corvane::client
