// Internal: reading a whole file of at most `limit` bytes (file_system.cpp, the folder handles).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/result.h"

namespace corvane::platform::detail {

// "file exceeds {limit} bytes"
Error file_exceeds(std::uint64_t limit);

// Reads with `read_some` (0: the end) until the end, keeping at most `limit` bytes: more (also
// from a file that grew after `size_hint`, its size read beforehand, was taken) fails with
// file_exceeds(limit). One byte past the limit is read to tell.
Result<std::string> read_bounded(std::uint64_t limit, std::uint64_t size_hint,
                                 const std::function<Result<std::size_t>(std::span<char>)>& read_some);

}  // namespace corvane::platform::detail
