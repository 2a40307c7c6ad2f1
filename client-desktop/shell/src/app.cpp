/*
 * Delivers application events first to native listeners and then to the pages, and keeps the exit
 * request as an atomic code and flag.
 */
#include "shell/app.h"

#include <exception>

namespace corvane::shell {

Status App::emit(std::string_view event, const Json& payload) {
  if (!is_valid_event_name(event)) {
    return Error("invalid event name `" + std::string(event) +
                 "`: only letters, digits and - / : _ are allowed");
  }
  std::string message;
  try {
    message = event_message(event, payload);
  } catch (const std::exception& e) {
    return Error(std::string("event payload could not be encoded: ") + e.what());
  }
  std::vector<std::function<void(const Json&)>> listeners;
  {
    // Matching listeners are copied out so that they run without the mutex and may call listen or
    // unlisten themselves. One removed after this point still receives this event.
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, entry] : listeners_) {
      if (entry.first == event) listeners.push_back(entry.second);
    }
  }
  for (const auto& listener : listeners) listener(payload);
  return deliver_to_webviews(message);
}

App::ListenerId App::listen(std::string event, std::function<void(const Json&)> listener) {
  std::lock_guard lock(listeners_mutex_);
  ListenerId id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void App::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

void App::record_exit_request(int code) {
  // The code is stored before the flag, so a thread that sees the flag set also sees a requested
  // code.
  exit_code_.store(code, std::memory_order_release);
  exit_requested_.store(true, std::memory_order_release);
}

std::optional<int> App::exit_requested() const {
  if (!exit_requested_.load(std::memory_order_acquire)) return std::nullopt;
  return exit_code_.load(std::memory_order_acquire);
}

}  // namespace corvane::shell
