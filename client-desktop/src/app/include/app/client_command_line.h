// The desktop client's command line: links of its scheme ("corvane-link://..."), which a start
// hands to the running client, and the flag "--console". "-h"/"--help" and "-V"/"--version" are
// answered at once and another flag is refused (exit code 2) before anything starts; the
// answer goes to the console the client was started from (a Windows-subsystem program has none
// of its own).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::client {

// Writes the client's diagnostics (standard output and error) to the console it was started
// from, when it was started from one.
inline constexpr std::string_view kConsoleFlag = "--console";

std::string client_usage();

// `args` holds the program's path first. The exit code when the command line is answered;
// nothing when the client is to run (with "--console", its streams are attached to the
// starter's console first).
std::optional<int> answer_client_command_line(const std::vector<std::string>& args);

}  // namespace corvane::client
