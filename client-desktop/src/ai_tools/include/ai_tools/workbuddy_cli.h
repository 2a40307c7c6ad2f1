// WorkBuddy's official command line: finding the installation and the "codebuddy" script beside
// its main program, finding a Node runtime of version 18.20.8 or later, running the script with
// an argument list, and making the script's output safe to show inside an error text.
//
// Every error is one Chinese user text. The web interface offers manual set-up when a
// marketplace error contains "Node.js", "CLI" or "运行时", so the texts about the command line
// all contain "CLI" and those about the main program do not.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace corvane::client {

struct WorkBuddyCliLocation {
  std::filesystem::path program_path;  // canonical path of WorkBuddy.exe
  std::filesystem::path cli_path;      // canonical path of resources/app.asar.unpacked/cli/bin/codebuddy
};

// Bounds of the child runs; tests shorten them.
struct WorkBuddyCliTimings {
  std::chrono::milliseconds run_limit{90'000};      // one command-line run
  std::chrono::milliseconds version_limit{10'000};  // one "node --version"
};

// Checks one main-program candidate (an absolute path) and finds the script beside it.
Result<WorkBuddyCliLocation> workbuddy_cli_from_program(const std::filesystem::path& program);

// CORVANE_WORKBUDDY_EXECUTABLE when set (no search then); otherwise the registry's App Paths and
// Uninstall entries and the usual install folders, tried in ascending path order. Relative
// candidates are never tried.
Result<WorkBuddyCliLocation> find_workbuddy_cli();

// (major, minor, patch) of a "node --version" report, or nothing.
std::optional<std::array<std::uint32_t, 3>> parse_node_version(std::string_view report);
bool is_supported_node_version(const std::array<std::uint32_t, 3>& version);

// Splits a Windows path list at ";" (double-quoted parts may hold ";"; quotes are dropped);
// empty entries are skipped.
std::vector<std::string> split_path_list(std::string_view list);

// CORVANE_WORKBUDDY_NODE, every PATH entry with "node.exe", and the node.exe beside
// WorkBuddy (also in resources/ and Resources/), in ascending path order: the first one that
// reports a supported version. Only absolute candidates are tried.
Result<std::filesystem::path> find_node_runtime(const WorkBuddyCliLocation& location,
                                                const WorkBuddyCliTimings& timings = {});

// Runs `node cli_path args...` with CODEBUDDY_CONFIG_DIR set, ELECTRON_RUN_AS_NODE and
// NODE_OPTIONS removed, each output stream kept up to 1 MiB, bounded by the run limit; answers
// standard output. The child is killed when the run times out or the awaiting task goes away.
boost::asio::awaitable<Result<std::string>> run_workbuddy_cli(WorkBuddyCliLocation location,
                                                              std::filesystem::path node_path,
                                                              std::filesystem::path config_dir,
                                                              std::vector<std::string> args,
                                                              WorkBuddyCliTimings timings);

// Control characters (U+0000-U+001F, U+007F-U+009F) become spaces; more than 512 bytes are cut at
// a character boundary and "…" is appended.
std::string sanitize_cli_output(std::string_view text);

}  // namespace corvane::client
