/*
 * Drives an application through its life and routes what pages send. build registers the state and
 * starts the plugins, run_setup calls the set-up hook, and finish undoes build in reverse. In
 * between, message_from_page parses each text and passes the call either to the plugins, behind
 * the permission check, or to the application's command handler. Replies travel through a
 * Responder.
 */
#include "shell/app_core.h"

#include <exception>

#include "base/utf8.h"
#include "files/logging.h"
#include "shell/plugin_commands.h"

namespace corvane::shell {

namespace {
// A command name may be nearly as long as the largest bridge message; this bounds what one refusal
// adds to the log.
constexpr std::size_t kLoggedCommandChars = 128;
}  // namespace

AppCore::AppCore(AppBuilder builder, AppContext context, std::vector<std::string> args)
    : App(std::move(context), std::move(args)),
      plugins_(std::move(builder.plugins_)),
      states_(std::move(builder.states_)),
      page_load_(std::move(builder.page_load_)),
      setup_(std::move(builder.setup_)),
      window_event_(std::move(builder.window_event_)),
      invoke_(std::move(builder.invoke_)),
      end_(std::move(builder.end_)) {}

AppCore::~AppCore() = default;

Result<std::optional<int>> AppCore::build() {
  // State goes in before the plugins start, so a plugin can already look it up in initialize.
  for (auto& add : states_) add(*this);
  states_.clear();
  for (auto& plugin : plugins_) {
    Status status = plugin->initialize(*this);
    // Counted before the status is checked, so a plugin that failed still gets on_exit. If the
    // second of three plugins fails, the count is 2 and finish calls the second, then the first.
    ++initialised_;
    if (!status) {
      return Error("error while running application: plugin `" + std::string(plugin->name()) +
                   "` failed to initialise: " + status.error().message());
    }
    if (auto code = exit_requested()) return std::optional<int>(*code);
  }
  return std::optional<int>();
}

Status AppCore::run_setup() {
  if (!setup_) return {};
  Status status;
  try {
    status = setup_(*this);
  } catch (const std::exception& e) {
    // An exception is turned into a status and so gets the same prefix as an ordinary failure:
    // "Failed to setup app: setup task failed: ...".
    status = Error(std::string("setup task failed: ") + e.what());
  }
  if (!status) return Error("Failed to setup app: " + status.error().message());
  return {};
}

Result<int> AppCore::ended(Result<int> outcome) {
  if (end_) end_(outcome);
  return outcome;
}

void AppCore::finish() {
  for (std::size_t i = initialised_; i > 0; --i) plugins_[i - 1]->on_exit(*this);
  // With the count at zero, a second finish notifies no plugin again. The state is cleared last
  // because on_exit may still use it.
  initialised_ = 0;
  states().clear();
}

std::vector<std::string> AppCore::page_scripts() const {
  std::vector<std::string> scripts;
  for (const auto& plugin : plugins_) {
    for (auto& script : plugin->page_scripts()) scripts.push_back(std::move(script));
  }
  return scripts;
}

void AppCore::page_loaded(const PageLoadEvent& event) {
  if (page_load_) page_load_(*this, event);
}

bool AppCore::window_event(std::string_view label, WindowEventKind kind) {
  bool cancelled = false;
  // The event gets the address of a local, so a hook must decide before it returns, not later.
  if (window_event_) window_event_(*this, WindowEvent(std::string(label), kind, &cancelled));
  // Cancelling counts only for a close request; for other kinds the flag is ignored.
  return kind == WindowEventKind::CloseRequested && cancelled;
}

void AppCore::message_from_page(std::string_view webview_label, std::string_view text,
                                Responder::Sender send) {
  auto invoke = parse_invoke_message(text);
  if (!invoke) {
    // Without a usable id there is nobody to answer; a malformed call is dropped.
    Json message = parse_json_strict(text).value_or(Json());
    // A call with an id but another defect still gets its error: {"type":"invoke","id":7} is
    // answered for id 7 with "bridge message has no command name".
    if (message.is_object() && message.contains("id") && message["id"].is_number()) {
      send(result_error_message(message["id"], invoke.error().message()));
    }
    return;
  }
  Responder responder(invoke->id, std::move(send));
  if (is_plugin_command(invoke->command)) {
    CommandCall call{std::string(webview_label), std::move(invoke->command), std::move(invoke->args)};
    invoke_plugin_command(call, responder);
    return;
  }
  if (!invoke_) {
    responder.reject("no command handler is registered");
    return;
  }
  CommandCall call{std::string(webview_label), std::move(invoke->command), std::move(invoke->args)};
  try {
    invoke_(*this, call, responder);
  } catch (const std::exception& e) {
    // If the handler answered before it threw, this reject is ignored, since the first answer
    // wins.
    responder.reject(std::string("command task failed: ") + e.what());
  }
}

void AppCore::invoke_plugin_command(const CommandCall& call, const Responder& responder) {
  const CommandPermission& permitted = context().plugin_command_permitted;
  // The check takes the full name, so even "plugin:app|version" needs an entry in the permission
  // set.
  if (!permitted || !permitted(call.command)) {
    // The name comes from the page: only its start is logged.
    log_warn(kPermissionLogTarget, "plugin command refused: not in the permission set",
             {text_field("command", truncate_chars(call.command, kLoggedCommandChars)),
              text_field("webview", call.webview_label)});
    responder.reject(plugin_command_refused_text(call.command));
    return;
  }
  auto name = split_plugin_command(call.command);
  if (!name) {
    responder.reject(plugin_command_unavailable_text(call.command));
    return;
  }
  try {
    if (name->plugin == "app") {
      // The application's own queries answer from its configuration.
      if (name->command == "version") {
        responder.resolve(context().version);
        return;
      }
      if (name->command == "identifier") {
        responder.resolve(context().identifier);
        return;
      }
    }
    for (const auto& plugin : plugins_) {
      // A plugin that returns false leaves the call to later ones of the same name; when none
      // takes it, the page is told that the command is unavailable.
      if (plugin->name() == name->plugin && plugin->invoke(*this, name->command, call.args, responder))
        return;
    }
  } catch (const std::exception& e) {
    responder.reject(std::string("command task failed: ") + e.what());
    return;
  }
  responder.reject(plugin_command_unavailable_text(call.command));
}

}  // namespace corvane::shell
