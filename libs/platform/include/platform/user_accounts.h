// User accounts of the simulated machine, as a privileged service sees the users that reach it.
//
// A connecting client is known by its user id (from the pipe's peer credentials). Its profile
// on the simulated machine is "<machine root>/Users/<account name>", the account name being the
// host account's name for that user id; this is the folder under which that user's APPDATA and
// LOCALAPPDATA lie when the user's programs run with the machine's default layout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace corvane::platform {

// The user id this process runs as (its effective user).
std::uint32_t current_user_id();

// The account name of a user id. Error: "no account for user id {uid}".
Result<std::string> account_name_for_user_id(std::uint32_t uid);

// The profile folder of a user id on the simulated machine (see above); the folder may not
// exist. Errors as account_name_for_user_id.
Result<std::filesystem::path> user_profile_dir_for_user_id(std::uint32_t uid);

// The user id that owns the path itself (a symbolic link is not followed). OS errors carry
// their Windows number.
Result<std::uint32_t> path_owner_id(const std::filesystem::path& path);

}  // namespace corvane::platform
