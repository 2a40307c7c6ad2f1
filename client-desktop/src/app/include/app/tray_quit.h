// The tray menu and disconnect-and-quit. "show" brings the main window back; "quit" ends the
// program only after the tunnel was stopped and the stop confirmed. Otherwise the quit is called
// off: the VPN state goes back to what it was before the quit with the stop's error, the window
// is restored, "app://quit-failed" carries the reason, and "quit" works again.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/app.h"

namespace corvane::client {

inline constexpr std::string_view kQuitIntent = "disconnected";

// The tray's menu handler (main thread, never waits): "show" restores the main window; "quit"
// starts `quit_app_flow` as a task unless a quit is already running ("duplicate tray quit
// request ignored"). Other items are ignored.
void handle_tray_menu_event(shell::App& app, std::string_view item);

// The disconnect-and-quit task, started with quit_in_progress already set. Ends the application
// with exit code 0, or calls the quit off.
boost::asio::awaitable<void> quit_app_flow(shell::App& app);

// "VPN stopped, but the disconnected state could not be persisted for restart: {P}".
std::string quit_intent_not_persisted_text(std::string_view intent_error);
// "{S}; reconnect intent cleanup failed: {P}".
std::string quit_stop_and_intent_failed_text(std::string_view stop_error, std::string_view intent_error);

}  // namespace corvane::client
