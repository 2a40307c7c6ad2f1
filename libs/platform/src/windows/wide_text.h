// UTF-8 (every string of this code base) <-> UTF-16 (every W call of Win32).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::platform::win32 {

// Strict: text that is not valid UTF-8 is an error ("invalid UTF-8 text"), never silently
// changed, so that a path or name reaches the system exactly as given or not at all. Embedded
// NULs are kept (the length decides, not a terminator).
Result<std::wstring> to_wide(std::string_view utf8);

// Strict: an unpaired surrogate is an error ("invalid UTF-16 text").
Result<std::string> to_utf8(std::wstring_view utf16);

// For texts that are only shown (system messages, names read back from the system): unpaired
// surrogates become U+FFFD.
std::string to_utf8_lossy(std::wstring_view utf16);

// For texts that name something to look up or show (a thread's name, a path that then names
// nothing): bytes that are not UTF-8 become U+FFFD.
std::wstring to_wide_lossy(std::string_view utf8);

}  // namespace corvane::platform::win32
