// Files private to the current user: the folder is made accessible to the user alone, and the
// file is replaced whole or left unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane {

inline constexpr std::uint64_t kPrivateFileLimit = 16777216;

// Makes the folder accessible to the current user only. Errors: "harden private directory: {e}".
Result<void> harden_private_directory(const std::filesystem::path& folder);

// Creates the target's folder (with its parents), hardens it, then writes the bytes through a
// new temporary file that is flushed and moved over the target. Error texts:
// "private file exceeds 16777216 bytes", "private file path has no parent",
// "private file name is not valid UTF-8", "create private file directory: {e}",
// "create private temporary file: {e}", "write private temporary file: {e}",
// "atomically replace private file: {e}" and those of harden_private_directory.
Status write_private_file(const std::filesystem::path& target, std::string_view bytes);

// Data protection for the current user, with the texts callers report:
// "DPAPI protect failed: {e}" and "DPAPI unprotect failed: {e}".
Result<std::string> dpapi_protect(std::string_view plaintext);
Result<std::string> dpapi_unprotect(std::string_view blob);

// Reads a whole private file of 1 to `limit` bytes. The path (links followed) must be a regular
// file, checked again on the open file. Error texts: "inspect private file path: {e}",
// "private path is not a regular file", "open private file: {e}", "inspect private file: {e}",
// "private file is empty", "private file exceeds {limit} bytes", "read private file: {e}".
Result<std::string> read_private_file(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace corvane
