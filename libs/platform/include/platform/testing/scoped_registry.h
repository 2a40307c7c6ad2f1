// Tests only: a registry of the test's own, so that tests never see each other's keys nor change
// the machine's (HKLM\SYSTEM\...\DnsPolicyConfig is the DNS client's live policy on Windows).
//
// Stand-in: a fresh simulated machine (CORVANE_MACHINE_ROOT, with the user's profile inside it)
// holds both hives. Windows: HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER of this process are mapped
// to fresh keys under HKCU\Software\Corvane Tests (RegOverridePredefKey), removed afterwards.
// Views are not redirected inside a mapped root: tests of the 32-bit view use the real HKLM.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#else
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#endif

namespace corvane::platform::testing {

class ScopedRegistry {
 public:
#ifdef _WIN32
  ScopedRegistry() {
    static std::atomic<unsigned> sequence{0};
    root_ = std::wstring(kTestsKey) + L"\\" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(sequence.fetch_add(1));
    map(HKEY_LOCAL_MACHINE, L"HKLM", machine_);
    map(HKEY_CURRENT_USER, L"HKCU", user_);
  }
  ~ScopedRegistry() {
    ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    if (machine_ != nullptr) ::RegCloseKey(machine_);
    if (user_ != nullptr) ::RegCloseKey(user_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, kTestsKey);  // only once the last test's keys are gone
  }
#else
  ScopedRegistry() {
    env_.set("CORVANE_MACHINE_ROOT", machine_.path().string());
    env_.set("SystemRoot", std::nullopt);
    env_.set("USERPROFILE", (machine_ / "Users" / "corvane-test").string());
  }
#endif
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;

 private:
#ifdef _WIN32
  static constexpr const wchar_t* kTestsKey = L"Software\\Corvane Tests";

  void map(HKEY predefined, const wchar_t* name, HKEY& key) {
    const std::wstring path = root_ + L"\\" + name;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegOverridePredefKey(predefined, key), ERROR_SUCCESS);
  }

  std::wstring root_;
  HKEY machine_ = nullptr;
  HKEY user_ = nullptr;
#else
  TempFolder machine_;
  ScopedEnv env_;
#endif
};

}  // namespace corvane::platform::testing
