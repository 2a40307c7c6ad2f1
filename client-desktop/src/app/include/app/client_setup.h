// The client's hooks on the window shell: the set-up hook, the page-load hook and the command
// hook. Set-up records the command line's deep links, reads the run-time configuration and the
// settings file (migrating a legacy value in the background), builds and registers `AppState`,
// opens "desktop.log" with the logging pipeline, and shows the tray.
#pragma once

#include "base/result.h"
#include "shell/app.h"

namespace corvane::client {

inline constexpr std::string_view kTrayTooltip = "Corvane Zuro";
inline constexpr std::string_view kTrayShowItem = "show";
inline constexpr std::string_view kTrayQuitItem = "quit";
inline constexpr std::string_view kTrayIconAsset = "/brand/cv-ui-icon.png";

Status setup_app(shell::App& app);

void on_main_page_load(shell::App& app, const shell::PageLoadEvent& event);

// The commands of this core: take_pending_store_launch and take_pending_harness_setup. Other
// commands go to `fallback` when given, else are refused.
void invoke_handler(shell::App& app, const shell::CommandCall& call, shell::Responder responder,
                    const shell::CommandHandler& fallback = {});

}  // namespace corvane::client
