// The machine on Windows: the real one by default (known folders, real paths), and a simulated
// one that holds only the machine-wide folders when CORVANE_MACHINE_ROOT is set.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "platform/machine.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_machine.h"
#include "wide_text.h"

namespace corvane::platform {
namespace {

using Path = std::filesystem::path;

// Equal as the file system compares names (ignoring case).
bool same_path(const Path& a, const Path& b) {
  // Normalizing works on the text alone and evens out separators and dot parts, so neither path
  // has to exist.
  const std::wstring x = a.lexically_normal().native();
  const std::wstring y = b.lexically_normal().native();
  // The result is CSTR_EQUAL for a match and 0 for a failed call, so it must be compared with the
  // constant and not used as a truth value.
  return ::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()),
                                TRUE) == CSTR_EQUAL;
}

// Asks the system directly, without the SystemRoot variable, so it stays a fixed reference while
// the tests change or remove that variable.
Path system_windows_dir() {
  wchar_t buffer[MAX_PATH];
  const UINT length = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH);
  return Path(std::wstring(buffer, length));
}

TEST(Win32MachineTest, WithoutARootTheFoldersAreTheSystemsOwnAndPathsAreReal) {
  testing::ScopedEnv env;
  // A root inherited from the surrounding environment would redirect the machine's folders, so it
  // is removed before anything is asked.
  env.set(std::string(kMachineRootVariable), std::nullopt);
  EXPECT_EQ(machine_root(), system_windows_dir().root_path());
  for (const char* text : {"C:\\ProgramData\\corvane-vpn", "\\\\?\\C:\\Windows\\System32", "D:\\data\\x",
                           "\\\\server\\share\\a", "C:\\ProgramData\\\xe5\xbc\xa0\xe4\xb8\x89"}) {
    // Compares the native text, since path equality would accept "/" for "\" and hide a rewritten
    // spelling.
    EXPECT_EQ(host_path(text).native(), win32::to_wide(text).value()) << text;
  }

  // What the system told this process in its variables, the known folders tell without them.
  struct Folder {
    const char* variable;
    Path (*folder)();
  };
  const Folder folders[] = {{"ProgramData", program_data_dir},
                            {"SystemRoot", windows_dir},
                            {"USERPROFILE", user_profile_dir},
                            {"APPDATA", default_roaming_app_data_dir},
                            {"LOCALAPPDATA", default_local_app_data_dir}};
  for (const Folder& f : folders) {
    // The value is read before the variable is removed, as it is the expected answer. Removed
    // variables stay removed, so the later folders, and system32_dir after the loop, are found
    // without the earlier ones too.
    const std::optional<std::string> system_value = get_env(f.variable);
    ASSERT_TRUE(system_value) << f.variable;
    env.set(f.variable, std::nullopt);
    EXPECT_TRUE(same_path(f.folder(), Path(win32::to_wide(*system_value).value())))
        << f.variable << ": " << f.folder().string() << " vs " << *system_value;
  }
  EXPECT_TRUE(same_path(system32_dir(), system_windows_dir() / L"System32"));
}

TEST(Win32MachineTest, ASimulatedMachineHoldsTheMachineFoldersAndNothingElse) {
  testing::ScopedMachine machine;
  const Path root = machine.root();
  struct Case {
    std::string text;
    Path expected;
  };
  // A folder matches by whole name: "C:\ProgramDataX\y" begins with the same letters as
  // ProgramData yet stays on the host. The last case is a path already under the root, which must
  // not be mapped a second time.
  const Case cases[] = {
      // The machine-wide folders of drive C, in any spelling.
      {"c:\\PROGRAMDATA\\corvane-vpn", root / L"ProgramData" / L"corvane-vpn"},
      {"C:/program files (x86)/Tool/t.exe", root / L"Program Files (x86)" / L"Tool" / L"t.exe"},
      {"\\\\?\\C:\\windows\\System32\\sc.exe", root / L"Windows" / L"System32" / L"sc.exe"},
      {"C:\\ProgramData\\\xe5\xbc\xa0\xe4\xb8\x89", root / L"ProgramData" / L"\u5f20\u4e09"},
      // Everything else is a real path of the host.
      {"C:\\Users\\li\\AppData", L"C:\\Users\\li\\AppData"},
      {"C:\\ProgramDataX\\y", L"C:\\ProgramDataX\\y"},
      {"C:\\corvane.txt", L"C:\\corvane.txt"},
      {"D:\\ProgramData\\x", L"D:\\ProgramData\\x"},
      {"Z:\\work\\bin\\tool.exe", L"Z:\\work\\bin\\tool.exe"},
      {"\\\\server\\share\\ProgramData", L"\\\\server\\share\\ProgramData"},
      {"\\\\?\\UNC\\server\\share\\a", L"\\\\?\\UNC\\server\\share\\a"},
      {(root / L"ProgramData" / L"x").string(), root / L"ProgramData" / L"x"},
  };
  // The exact text counts here, so "c:\PROGRAMDATA" must come back in the simulated folder's own
  // spelling, "ProgramData".
  for (const Case& c : cases) EXPECT_EQ(host_path(c.text).native(), c.expected.native()) << c.text;

  // The values Windows itself gives these variables name the simulated machine's folders.
  machine.env().set("SystemRoot", win32::to_utf8(system_windows_dir().native()).value());
  EXPECT_EQ(windows_dir(), root / L"Windows");
  machine.env().set("ProgramData", "C:\\ProgramData");
  EXPECT_EQ(program_data_dir(), root / L"ProgramData");
}

// Two views must stay apart: the SystemRoot variable names the real Windows folder, while
// windows_dir names the simulated one. The second is checked both without the variable and after
// the defaults have filled it in.
TEST(Win32MachineTest, DefaultsKeepSystemRootTheSystemsOwn) {
  testing::ScopedMachine machine;
  machine.env().set("SystemRoot", std::nullopt);
  EXPECT_EQ(windows_dir(), machine.root() / L"Windows");
  apply_machine_environment_defaults();
  const std::optional<std::string> system_root = get_env("SystemRoot");
  ASSERT_TRUE(system_root);
  EXPECT_TRUE(same_path(Path(win32::to_wide(*system_root).value()), system_windows_dir())) << *system_root;
  EXPECT_EQ(windows_dir(), machine.root() / L"Windows");
}

}  // namespace
}  // namespace corvane::platform
