// Blocking reads and writes on handles opened for overlapped I/O (the pipes this side of a child
// process holds): each call waits for its own operation on an event of its own. The handle must
// not be bound to a completion port.
#pragma once

#include <windows.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "base/result.h"

namespace corvane::platform::win32 {

// One read: the bytes read, or the system's error (ERROR_BROKEN_PIPE once the writer has gone).
Result<std::size_t> overlapped_read(HANDLE handle, std::span<char> buffer);

// One write: the bytes written.
Result<std::size_t> overlapped_write(HANDLE handle, std::string_view bytes);

}  // namespace corvane::platform::win32
