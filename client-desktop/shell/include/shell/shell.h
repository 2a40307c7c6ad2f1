// Building and running an application on a shell implementation.
//
//   AppBuilder builder;
//   builder.plugin(...).manage(TrayState{}).setup(setup_app).invoke_handler(dispatch);
//   Result<int> code = make_gtk_shell()->run(std::move(builder), context, args);
//
// `run` initialises the plugins in registration order (a plugin may end the run there with its
// exit code), creates the configured windows, calls the set-up hook, then runs the loop until
// `App::exit` or the platform's quit message; it returns the exit code. Failures: a plugin that
// fails to initialise ("error while running application: ..."), a failing set-up hook ("Failed
// to setup app: ..."). Whatever it returns goes to the end hook first (`on_end`).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/app.h"

namespace corvane::shell {

class AppBuilder {
 public:
  AppBuilder& plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
  }
  // Registers shared state of type T (one value per type; a second one of a type is dropped).
  template <typename T>
  AppBuilder& manage(T value) {
    states_.push_back([v = std::make_shared<T>(std::move(value))](App& app) mutable {
      app.states().manage_shared(std::move(v));
    });
    return *this;
  }
  // Registers an already shared value (for state that cannot be moved, such as atomics).
  template <typename T>
  AppBuilder& manage_shared(std::shared_ptr<T> value) {
    states_.push_back([v = std::move(value)](App& app) mutable { app.states().manage_shared(std::move(v)); });
    return *this;
  }
  AppBuilder& on_page_load(PageLoadHook hook) {
    page_load_ = std::move(hook);
    return *this;
  }
  AppBuilder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  AppBuilder& on_window_event(WindowEventHook hook) {
    window_event_ = std::move(hook);
    return *this;
  }
  AppBuilder& invoke_handler(CommandHandler handler) {
    invoke_ = std::move(handler);
    return *this;
  }
  AppBuilder& on_end(EndHook hook) {
    end_ = std::move(hook);
    return *this;
  }

  std::vector<std::unique_ptr<Plugin>>& plugins() { return plugins_; }

 private:
  friend class AppCore;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::vector<std::function<void(App&)>> states_;
  PageLoadHook page_load_;
  SetupHook setup_;
  WindowEventHook window_event_;
  CommandHandler invoke_;
  EndHook end_;
};

class Shell {
 public:
  virtual ~Shell() = default;
  virtual Result<int> run(AppBuilder builder, AppContext context, std::vector<std::string> args) = 0;
};

// The shell of this platform's windows (GTK 3 + WebKitGTK + AppIndicator on Linux). Null when
// this build has no windowed shell.
std::unique_ptr<Shell> make_window_shell();

}  // namespace corvane::shell
