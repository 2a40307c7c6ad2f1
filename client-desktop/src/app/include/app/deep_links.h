// The client's deep links and their pending flags. A link from a second launch sets its flag,
// tells the web interface and restores the main window; a link on the first launch's own
// command line only sets the flag. The web interface takes each flag (atomically reading and
// clearing it) once it has loaded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace corvane::client {

inline constexpr std::string_view kStoreDeepLink = "corvane-link://open/store";
inline constexpr std::string_view kHarnessDeepLink = "corvane-link://configure/harness";

// The process-wide pending flags (release store on set, exchange against false on take).
void set_pending_store_launch();
void set_pending_harness_setup();
bool take_pending_store_launch();
bool take_pending_harness_setup();

// The first launch's command line (program path included): an argument equal to a link once
// its trailing "/" are removed sets that link's flag. Nothing is sent to the web interface.
void record_command_line_deep_links(const std::vector<std::string>& args);

// The running client's handler of a second launch's command line (program path included):
// arguments are trimmed of white space and trailing "/"; the store link sets its flag and sends
// "app://store-launch-requested", then the harness link likewise; in every case the main window
// is restored through `restore_main_window`.
void handle_second_instance_args(shell::App& app, const std::vector<std::string>& args,
                                 std::string_view working_directory);

}  // namespace corvane::client
