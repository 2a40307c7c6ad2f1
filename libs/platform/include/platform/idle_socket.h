// Whether a connected socket that waited idle between two exchanges may carry the next one:
// nothing arrived on it meanwhile, neither bytes (an answer nobody asked for, a stray line) nor the
// end of the stream, and it is in no error state. It looks without waiting and takes nothing.
//
// Windows: WSAPoll for POLLRDNORM with no wait. Linux: poll(2) for POLLIN with no wait. Any event
// reported, or a failing call, means the socket is not fit.
#pragma once

#include <cstdint>

namespace corvane::platform {

// `native` is the socket's own handle (a SOCKET on Windows, a descriptor here).
bool idle_socket_is_quiet(std::uintptr_t native) noexcept;

}  // namespace corvane::platform
