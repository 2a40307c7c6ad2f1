/*
 * Converts text between UTF-8 and UTF-16 by calling the system twice: once without a buffer to
 * learn the length, then again to fill a string of exactly that length. Lengths are passed
 * explicitly, so no terminator is counted or added by the calls. The strict functions pass a flag
 * that makes the measuring call fail on malformed input, while the lossy ones pass none and let
 * the system substitute. Empty text is answered before any call, because the system treats a zero
 * length as an error.
 */
#include "wide_text.h"

#include <windows.h>

#include <limits>

namespace corvane::platform::win32 {

namespace {

// The conversion calls take int lengths; longer texts are refused rather than cut.
bool fits_int(std::size_t size) {
  return size <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

// Shared by the strict and the lossy direction; only `flags` tells them apart. Both calls must get
// the same flags, or the measured length might not fit the second result.
Result<std::string> wide_to_utf8(std::wstring_view utf16, DWORD flags) {
  if (utf16.empty()) return std::string();
  if (!fits_int(utf16.size())) return Error("text too long for the system");
  const int size = static_cast<int>(utf16.size());
  const int needed = ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return Error("invalid UTF-16 text");
  // The length is in bytes, which can exceed the UTF-16 count: the single unit U+20AC needs 3.
  std::string utf8(static_cast<std::size_t>(needed), '\0');
  ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, utf8.data(), needed, nullptr, nullptr);
  return utf8;
}

}  // namespace

Result<std::wstring> to_wide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  if (!fits_int(utf8.size())) return Error("text too long for the system");
  const int size = static_cast<int>(utf8.size());
  const int needed = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (needed <= 0) return Error("invalid UTF-8 text");
  std::wstring utf16(static_cast<std::size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, utf16.data(), needed);
  return utf16;
}

Result<std::string> to_utf8(std::wstring_view utf16) {
  return wide_to_utf8(utf16, WC_ERR_INVALID_CHARS);
}

std::string to_utf8_lossy(std::wstring_view utf16) {
  // Errors are dropped here: a text beyond the int range comes back empty, just like an empty one.
  auto text = wide_to_utf8(utf16, 0);
  return text ? std::move(*text) : std::string();
}

}  // namespace corvane::platform::win32

namespace corvane::platform::win32 {

std::wstring to_wide_lossy(std::string_view utf8) {
  // There is no error to return, so a text too long for the system gives the same empty string as
  // an empty input.
  if (utf8.empty() || !fits_int(utf8.size())) return std::wstring();
  const int size = static_cast<int>(utf8.size());
  const int needed = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (needed <= 0) return std::wstring();
  std::wstring utf16(static_cast<std::size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, utf16.data(), needed);
  return utf16;
}

}  // namespace corvane::platform::win32
