#include "wine.h"

#include <windows.h>

namespace corvane::platform {

namespace win32 {

const std::optional<std::string>& wine_version() {
  static const std::optional<std::string> version = []() -> std::optional<std::string> {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return std::nullopt;
    const FARPROC found = ::GetProcAddress(ntdll, "wine_get_version");
    if (found == nullptr) return std::nullopt;
    // Through void(*)(): the one function type that converts to any other without a warning.
    const auto get_version = reinterpret_cast<const char*(__cdecl*)()>(reinterpret_cast<void (*)()>(found));
    const char* text = get_version();
    return std::string(text ? text : "");
  }();
  return version;
}

}  // namespace win32

bool running_under_wine() {
  return win32::wine_version().has_value();
}

}  // namespace corvane::platform
