// The window shell: one interface for the desktop client's window, web views, tray and
// application life, with one implementation per platform (GTK + WebKitGTK here, a headless one
// for browser tests and machines without a display, WebView2 on Windows).
//
// Threads: the shell owns the main thread (the window-message loop). Plugins' initialisation,
// the set-up hook, the page-load, window-event and tray hooks and the command hook run there.
// `App::emit`, `App::exit`, `App::post`, the window operations and a command's `Responder` may
// be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/app_context.h"
#include "shell/bridge_protocol.h"
#include "shell/responder.h"
#include "shell/state_registry.h"

namespace corvane::shell {

class App;

// The label of the application's main window and web view.
inline constexpr std::string_view kMainWindow = "main";

enum class PageLoadStage { Started, Finished };

struct PageLoadEvent {
  std::string webview_label;
  PageLoadStage stage = PageLoadStage::Started;
  std::string url;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved };

class WindowEvent {
 public:
  WindowEvent(std::string label, WindowEventKind kind, bool* close_cancelled = nullptr)
      : label_(std::move(label)), kind_(kind), close_cancelled_(close_cancelled) {}
  const std::string& label() const { return label_; }
  WindowEventKind kind() const { return kind_; }
  // Cancels a requested close (only for CloseRequested; no effect otherwise).
  void prevent_close() const {
    if (close_cancelled_ != nullptr) *close_cancelled_ = true;
  }

 private:
  std::string label_;
  WindowEventKind kind_;
  bool* close_cancelled_;
};

struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
};

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  static TrayMenuItem separator() { return {}; }
  bool is_separator() const { return id.empty(); }
};

enum class TrayIconEventKind { Click, DoubleClick };
enum class MouseButton { Left, Right, Middle };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  MouseButton button = MouseButton::Left;
};

struct TrayConfig {
  std::string id;
  std::string icon_png;  // PNG bytes
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
  std::function<void(App&, std::string_view item_id)> on_menu_event;
  std::function<void(App&, const TrayIconEvent&)> on_icon_event;
};

// A command call from a page.
struct CommandCall {
  std::string webview_label;
  std::string command;
  Json args;
};

// A second launch's command line, handed to the running instance.
struct SecondLaunch {
  std::vector<std::string> args;  // including the program path
  std::string working_directory;
};

// A unit of shell functionality set up in registration order while the application is built.
// A plugin may end the process there with `App::exit` (the shell then skips the rest of the
// build, cleans up and returns the code).
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual Status initialize(App& app) = 0;
  // Scripts added to every page before its own scripts run.
  virtual std::vector<std::string> page_scripts() const { return {}; }
  // Answers one of this plugin's commands from a page ("plugin:<name>|<command>"; `command` is
  // the part after "|"), on the main thread, after the shell's permission check. Returns false
  // when the plugin has no such command.
  virtual bool invoke(App&, std::string_view /*command*/, const Json& /*args*/, const Responder&) {
    return false;
  }
  // Called once on the main thread after the loop ended, in reverse registration order.
  virtual void on_exit(App&) {}
};

using SetupHook = std::function<Status(App&)>;
// What `Shell::run` is about to return (the exit code or the failure), called on the loop thread
// after the plugins' exit notifications while the App still exists. A program whose tasks on
// other threads may still hold references to the App ends its process here.
using EndHook = std::function<void(const Result<int>&)>;
using PageLoadHook = std::function<void(App&, const PageLoadEvent&)>;
using WindowEventHook = std::function<void(App&, const WindowEvent&)>;
using CommandHandler = std::function<void(App&, const CommandCall&, Responder)>;

// The application handle.
class App {
 public:
  virtual ~App() = default;

  StateRegistry& states() { return states_; }
  template <typename T>
  T& state() const {
    return states_.get<T>();
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    return states_.try_get<T>();
  }
  template <typename T>
  bool manage(T value) {
    return states_.manage(std::move(value));
  }

  const AppContext& context() const { return context_; }
  // This process's command line, program path first.
  const std::vector<std::string>& args() const { return args_; }

  // Sends an event with a JSON payload to every web view and every native listener of the
  // name. Fails (sending nothing) for a bad name or when delivery fails.
  Status emit(std::string_view event, const Json& payload);

  using ListenerId = std::uint64_t;
  ListenerId listen(std::string event, std::function<void(const Json&)> listener);
  void unlisten(ListenerId id);

  // Window operations on a window by label ("main").
  virtual Status show_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status minimize_window(std::string_view label) = 0;
  virtual Status unminimize_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Result<WindowState> window_state(std::string_view label) = 0;

  // Builds and shows the tray icon with its menu.
  virtual Status create_tray(TrayConfig config) = 0;

  // Asks the loop to end; the shell cleans up and the run returns `code`.
  virtual void exit(int code) = 0;
  // Runs `task` on the main thread, inside the loop.
  virtual void post(std::function<void()> task) = 0;

  std::optional<int> exit_requested() const;

 protected:
  App(AppContext context, std::vector<std::string> args)
      : context_(std::move(context)), args_(std::move(args)) {}
  // Delivers one bridge message to every web view.
  virtual Status deliver_to_webviews(const std::string& message) = 0;
  void record_exit_request(int code);

 private:
  StateRegistry states_;
  AppContext context_;
  std::vector<std::string> args_;
  std::mutex listeners_mutex_;
  std::map<ListenerId, std::pair<std::string, std::function<void(const Json&)>>> listeners_;
  ListenerId next_listener_ = 1;
  std::atomic<int> exit_code_{-1};
  std::atomic<bool> exit_requested_{false};
};

}  // namespace corvane::shell
