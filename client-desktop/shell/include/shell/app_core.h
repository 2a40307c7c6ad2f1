// The part of an application that every shell implementation shares: plugins in order, shared
// state, hooks, command calls and the build/set-up sequence. An implementation derives from it,
// supplies the platform operations of `App`, and drives it from its loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/shell.h"

namespace corvane::shell {

class AppCore : public App {
 public:
  AppCore(AppBuilder builder, AppContext context, std::vector<std::string> args);
  ~AppCore() override;

  // Registers the builder's state and initialises the plugins in order. Returns the exit code
  // when a plugin asked to exit (the rest is skipped), nothing when the build may go on.
  Result<std::optional<int>> build();
  // Calls the set-up hook; its failure reads "Failed to setup app: <text>".
  Status run_setup();
  // The plugins' exit notifications, in reverse order, then the shared state is released.
  void finish();
  // Hands what the run ends with to the end hook, then gives it back.
  Result<int> ended(Result<int> outcome);

  // Scripts every page gets before its own (the bridge's and the plugins').
  std::vector<std::string> page_scripts() const;

  // Loop-side entry points; call them on the main thread.
  void page_loaded(const PageLoadEvent& event);
  // Returns true when a hook cancelled the close.
  bool window_event(std::string_view label, WindowEventKind kind);
  // One text received from a page; replies go through `send` (any thread).
  void message_from_page(std::string_view webview_label, std::string_view text, Responder::Sender send);

 private:
  // A "plugin:<plugin>|<command>" call: the permission check, then the plugin's own answer.
  void invoke_plugin_command(const CommandCall& call, const Responder& responder);

  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::vector<std::function<void(App&)>> states_;
  PageLoadHook page_load_;
  SetupHook setup_;
  WindowEventHook window_event_;
  CommandHandler invoke_;
  EndHook end_;
  std::size_t initialised_ = 0;
};

}  // namespace corvane::shell
