// Win32 failures as Errors with Windows numbering and the system's text:
// "<system text> (os error N)", as platform/os_error.h promises.
#pragma once

#include <string_view>

#include "base/result.h"

namespace corvane::platform::win32 {

// The Error for a Win32 error code (or an HRESULT the system has a text for).
Error win32_error(unsigned long code);

// The Error for the calling thread's GetLastError(); call it right after the failing call.
Error last_win32_error();

// The same with context: "context: <system text> (os error N)".
Error last_win32_error(std::string_view context);

}  // namespace corvane::platform::win32
