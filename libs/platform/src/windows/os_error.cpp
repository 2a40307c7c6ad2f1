// Windows error texts come from the system itself (FormatMessageW), in the user's language.
#include "platform/os_error.h"

#include <windows.h>

#include <string>

#include "unique_handle.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform {

std::string os_error_text(int code) {
  wchar_t* buffer = nullptr;
  // One line: the message's own line breaks become spaces and the trailing one goes.
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                      FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  const DWORD length = ::FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0,
                                        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  const win32::LocalMemory owned(buffer);
  std::wstring_view text(buffer ? buffer : L"", length);
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\r' || text.back() == L'\n')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return "Unknown error " + std::to_string(code) + ".";
  return win32::to_utf8_lossy(text);
}

namespace win32 {

Error win32_error(unsigned long code) {
  return make_os_error(static_cast<int>(code));
}

Error last_win32_error() {
  return win32_error(::GetLastError());
}

Error last_win32_error(std::string_view context) {
  return last_win32_error().context(context);
}

}  // namespace win32
}  // namespace corvane::platform
