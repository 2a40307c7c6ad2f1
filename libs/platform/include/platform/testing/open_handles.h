// Tests only: how many files, pipes and other system objects this process holds open, to show
// that an operation leaves none behind.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <filesystem>
#endif

namespace corvane::platform::testing {

// Windows: the handle values that name an open handle (GetHandleInformation), probed up to a
// bound far above what a test program holds; GetProcessHandleCount would be shorter but gives 0
// under wine. Here: the entries of /proc/self/fd.
inline std::size_t open_handle_count() {
#ifdef _WIN32
  constexpr std::uintptr_t kLastProbed = 4 * 32768;
  std::size_t count = 0;
  for (std::uintptr_t value = 4; value <= kLastProbed; value += 4) {
    DWORD flags = 0;
    if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
#else
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
#endif
}

}  // namespace corvane::platform::testing
