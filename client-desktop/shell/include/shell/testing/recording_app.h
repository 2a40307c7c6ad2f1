// Tests only: an application without a platform. Window operations change a recorded state,
// posted tasks run at once, and every message meant for the web views is kept.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shell/app_core.h"

namespace corvane::shell::testing {

// Runs the shared application core without real windows, so that a test can drive it and then look
// at what came out. Window operations go through op, which checks the label, notes the call's name
// and changes main; messages bound for pages collect under the mutex and are read back as a copy
// through delivered().
class RecordingApp final : public AppCore {
 public:
  explicit RecordingApp(AppBuilder builder = {}, AppContext context = {}, std::vector<std::string> args = {})
      : AppCore(std::move(builder), std::move(context), std::move(args)) {}

  bool has_main_window = true;
  WindowState main;
  std::vector<std::string> window_calls;  // "show", "hide", ...

  std::vector<std::string> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

  Status show_window(std::string_view label) override {
    return op(label, "show", [&] { main.visible = true; });
  }
  Status hide_window(std::string_view label) override {
    return op(label, "hide", [&] { main.visible = false; });
  }
  Status minimize_window(std::string_view label) override {
    return op(label, "minimize", [&] { main.minimized = true; });
  }
  Status unminimize_window(std::string_view label) override {
    return op(label, "unminimize", [&] { main.minimized = false; });
  }
  Status focus_window(std::string_view label) override {
    return op(label, "focus", [&] { main.focused = true; });
  }
  Result<WindowState> window_state(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (label != kMainWindow || !has_main_window) return Error("window not found");
    return main;
  }
  Status create_tray(TrayConfig config) override {
    tray = std::move(config);
    return {};
  }
  void exit(int code) override { record_exit_request(code); }
  // Runs the task inside the call, on the caller's thread, so nothing is still queued when post
  // returns.
  void post(std::function<void()> task) override { task(); }

  TrayConfig tray;

 protected:
  Status deliver_to_webviews(const std::string& message) override {
    std::lock_guard lock(mutex_);
    delivered_.push_back(message);
    return {};
  }

 private:
  template <typename F>
  Status op(std::string_view label, const char* name, F&& change) {
    // Held while change runs, so change must not call another window operation: the mutex is not
    // recursive.
    std::lock_guard lock(mutex_);
    // A wrong label or a missing main window fails before anything is noted, so window_calls holds
    // only operations that succeeded.
    if (label != kMainWindow || !has_main_window) return Error("window not found");
    window_calls.push_back(name);
    change();
    return {};
  }
  std::mutex mutex_;
  std::vector<std::string> delivered_;
};

}  // namespace corvane::shell::testing
