// Reading the tool's own small text files (configuration, sign-in records).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace corvane::cvcli {

// The file's whole content, at most `max_bytes`, as UTF-8 text; or the system's description of
// why it cannot be read ("stream did not contain valid UTF-8" for other bytes).
Result<std::string> read_utf8_text_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace corvane::cvcli
