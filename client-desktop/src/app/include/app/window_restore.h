// Bringing the main window back (a second launch, the tray's "show" item, a left click on the
// tray icon) and the close behaviour of the main window: closing hides it when the tray exists
// and minimises it otherwise; the program keeps running.
#pragma once

#include <array>
#include <chrono>

#include "shell/app.h"

namespace corvane::client {

// Delays before the retries of a restore that failed at once (1975 ms in total).
inline constexpr std::array<std::chrono::milliseconds, 7> kRestoreRetryDelays = {
    std::chrono::milliseconds(25),  std::chrono::milliseconds(50),  std::chrono::milliseconds(100),
    std::chrono::milliseconds(200), std::chrono::milliseconds(350), std::chrono::milliseconds(500),
    std::chrono::milliseconds(750)};

// Asks for the main window to be unminimised, shown and focused; returns at once. Ignored while
// a disconnect-and-quit runs; folded into a restore already under way.
void request_main_window_restore(shell::App& app);

// One immediate attempt: true when the window exists and all three operations were accepted.
bool restore_main_window_now(shell::App& app);

// The window-event hook: a close request of the main window is cancelled and the window hidden
// (tray present) or minimised.
void on_main_window_event(shell::App& app, const shell::WindowEvent& event);

// The tray icon handler: a left-button click restores the main window.
void handle_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);

}  // namespace corvane::client
