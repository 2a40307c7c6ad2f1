// The desktop client's per-user data folder, "ai.corvane.vpn" under the roaming profile
// (APPDATA) or, when that is unusable or on a network share, the local profile (LOCALAPPDATA),
// and the bounded operations on the named files in it. Shared by the desktop client and the
// link bridge. Nothing is cached: every call resolves the folder again from the environment.
//
// Failures are texts (Error without an operating-system code); nothing here ends the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane {

inline constexpr std::string_view kAppDataFolderName = "ai.corvane.vpn";
// Size limit of the named-file reads and writes.
inline constexpr std::uint64_t kAppDataFileLimit = 1048576;

// The variable's value as an absolute folder path. Errors: "{name} not set", "{name} is empty",
// "{name} is not an absolute path". Windows path texts are mapped to the host (machine.h).
Result<std::filesystem::path> read_env_dir(std::string_view name);

// The data folder (existing or just created). Errors: "No usable local Windows profile
// directory: {LOCALAPPDATA's error}", "Cannot create config dir: {os error}".
Result<std::filesystem::path> resolve_app_data_dir();

// The data folder, or the user's temporary folder joined with "ai.corvane.vpn" when it cannot be
// resolved (that fallback is neither checked nor created here).
std::filesystem::path app_data_dir_or_temp();

// The named file's text; nothing when it does not exist. Errors: "Cannot read {name}: {e}" with
// {e} an os error, "not a regular file", "file exceeds 1048576 bytes" or the UTF-8 error.
Result<std::optional<std::string>> read_app_data_file(std::string_view name);

// Writes the named file privately and atomically. Errors: "Cannot write {name}: value exceeds
// 1048576 bytes", "Cannot write {name}: {private file writer's error}".
Status write_app_data_file(std::string_view name, std::string_view bytes);

// Deletes the named file; a missing file is success. Error: "Cannot delete {name}: {os error}".
Status delete_app_data_file(std::string_view name);

}  // namespace corvane
