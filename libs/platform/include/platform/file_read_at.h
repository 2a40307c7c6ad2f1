// Positioned reads: one read at a given offset (the Windows ReadFile with an OVERLAPPED offset).
// Afterwards the file's position, where File::read and File::write go on, is just past what was
// read (offset + the count returned, also when that is 0), as that call leaves it on a handle
// opened for synchronous I/O. Fault injection applies as for File::read.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "platform/file_system.h"

namespace corvane::platform {

// One read of at most buffer.size() bytes starting at `offset`; 0 means the offset is at or past
// the end of the file.
Result<std::size_t> read_at(File& file, std::uint64_t offset, std::span<char> buffer);

}  // namespace corvane::platform
