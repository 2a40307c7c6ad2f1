// The process environment block (GetEnvironmentVariableW / SetEnvironmentVariableW): the one
// children inherit. Names are case-insensitive, as Windows keeps them.
//
// Values are UTF-16 that need not be valid: an unpaired surrogate is given back in the generalized
// form of UTF-8 that encodes it like any other code point (three bytes, "WTF-8"). Such text is not
// valid UTF-8, so callers that take only valid Unicode see it as they see invalid bytes on Linux,
// and set_env takes it back unchanged.
#include "platform/environment.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/utf8.h"
#include "wide_text.h"

namespace corvane::platform {

namespace {

// UTF-16 as UTF-8, unpaired surrogates encoded as code points of their own.
std::string generalized_utf8(std::wstring_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    std::uint32_t unit = utf16[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(unit, out);
  }
  return out;
}

// The reverse: UTF-8 whose three-byte sequences may also stand for surrogates. Nothing for text
// that is not that.
std::optional<std::wstring> from_generalized_utf8(std::string_view text) {
  if (auto strict = win32::to_wide(text)) return std::move(*strict);
  std::wstring out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    std::uint32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code_point = (code_point << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < kSmallest[length] || code_point > 0x10FFFF) return std::nullopt;
    if (code_point >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((code_point - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(code_point);
    }
    i += length;
  }
  return out;
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  auto wide_name = win32::to_wide(name);
  if (!wide_name || wide_name->empty()) return std::nullopt;
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length =
        ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      // An empty value answers 0 without an error; a missing variable sets ERROR_ENVVAR_NOT_FOUND.
      if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return generalized_utf8(value);
    }
    value.resize(length);  // the size needed, terminator included
  }
}

void set_env(std::string_view name, std::string_view value) {
  auto wide_name = win32::to_wide(name);
  auto wide_value = from_generalized_utf8(value);
  if (!wide_name || !wide_value || wide_name->empty()) return;
  ::SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str());
}

void unset_env(std::string_view name) {
  auto wide_name = win32::to_wide(name);
  if (!wide_name || wide_name->empty()) return;
  ::SetEnvironmentVariableW(wide_name->c_str(), nullptr);
}

}  // namespace corvane::platform
