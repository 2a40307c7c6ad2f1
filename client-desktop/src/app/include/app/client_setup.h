// The client's hooks on the window shell: the set-up hook and the page-load hook. Set-up records
// the command line's deep links, reads the run-time configuration and the settings file
// (migrating a legacy value in the background), builds and registers `AppState`, starts the link
// broker (its failure fails set-up), opens "desktop.log" with the logging pipeline, installs the
// panic hook and writes the session marker (app/session_evidence.h), shows the tray, and starts
// the model proxy and the background watchers. The subsystems come through the seams of
// app/client_subsystems.h; an empty seam is skipped.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "shell/app.h"

namespace corvane::client {

inline constexpr std::string_view kTrayTooltip = "Corvane Zuro";
inline constexpr std::string_view kTrayShowItem = "show";
inline constexpr std::string_view kTrayQuitItem = "quit";
inline constexpr std::string_view kTrayIconAsset = "/brand/cv-ui-icon.png";
inline constexpr std::string_view kPanicLogTarget = "corvane_vpn_client::file_log";

Status setup_app(shell::App& app);

// Opens "desktop.log" in the client's data folder (the temporary folder when it has none) with the
// standard logging pipeline, unless the process has one already. Set-up does it; a start that
// ends before set-up does it to keep its reason.
void start_client_logging();
// Where start_client_logging keeps the log.
std::filesystem::path client_log_path();

void on_main_page_load(shell::App& app, const shell::PageLoadEvent& event);

}  // namespace corvane::client
