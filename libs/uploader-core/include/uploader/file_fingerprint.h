// A quick fingerprint of a file's size, head and tail (not a digest of its content): BLAKE3 over
// the fingerprint label, the size as 8 big-endian bytes, the first 4096 bytes and, for a file
// longer than that, the last 4096 bytes. At most two reads, whatever the size.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace corvane::uploader {

inline constexpr std::size_t kFingerprintBlock = 4096;

// The fingerprint as 64 hex digits, or the operating system's error.
Result<std::string> file_fingerprint(const std::filesystem::path& path);

}  // namespace corvane::uploader
