// Test support: the programs built beside the test program (tests/browser), found the same way on
// every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#endif

namespace corvane::platform::testing {

inline std::filesystem::path program_beside_tests(std::string_view name) {
#ifdef _WIN32
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, length)).parent_path() / (std::string(name) + ".exe");
#else
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / std::string(name);
#endif
}

// The scripted browser of the URL opener's tests.
inline std::filesystem::path test_browser() {
  return program_beside_tests("platform_test_browser");
}

}  // namespace corvane::platform::testing
