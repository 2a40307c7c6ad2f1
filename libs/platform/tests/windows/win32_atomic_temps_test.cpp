// Temporary files that atomic writers left behind: the next write removes those whose writer has
// ended, or whose process id now belongs to a process started after the file was written, and
// keeps those of running writers (OpenProcess, GetProcessTimes).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"
#include "unique_handle.h"

namespace corvane::platform {
namespace {

// A process of the system's command interpreter, created suspended: it exists until ended.
struct Child {
  win32::KernelHandle process;
  DWORD pid = 0;

  static Child start() {
    wchar_t system[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(system, length) + L"\\cmd.exe\" /c exit 0";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                                 CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info));
    ::CloseHandle(info.hThread);
    return Child{win32::KernelHandle(info.hProcess), info.dwProcessId};
  }
  void end() {
    ::TerminateProcess(process.get(), 0);
    ::WaitForSingleObject(process.get(), INFINITE);
    process.reset();
  }
};

// The temporary files of atomic writes of `target` in its folder.
std::vector<std::string> temps_of(const Path& target) {
  std::vector<std::string> found;
  const auto entries = list_directory(target.parent_path());
  if (!entries) return found;
  for (const DirectoryEntry& entry : *entries) {
    if (entry.name.starts_with("." + target.filename().string() + ".") && entry.name.ends_with(".partial"))
      found.push_back(entry.name);
  }
  return found;
}

Path plant_temp(const Path& target, DWORD pid) {
  const Path temp =
      target.parent_path() / ("." + target.filename().string() + "." + std::to_string(pid) +
                              ".0f8c2a4e-5b6d-4e7f-8a9b-" + std::to_string(100000000000 + pid) + ".partial");
  EXPECT_TRUE(write_file(temp, "partial").ok());
  return temp;
}

TEST(Win32AtomicTempsTest, TheNextWriteRemovesTheTempsOfEndedWriters) {
  testing::TempFolder dir;
  const Path target = dir / "state.json";
  Child running = Child::start();
  Child ended = Child::start();
  Child started_later = Child::start();
  const Path kept = plant_temp(target, running.pid);
  plant_temp(target, ended.pid);
  ended.end();
  const Path reused = plant_temp(target, started_later.pid);
  // Written long before that process started: its id was reused.
  FILETIME long_ago{0x00000000, 0x01000000};
  {
    win32::KernelHandle file(::CreateFileW(reused.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &long_ago));
  }
  ASSERT_EQ(temps_of(target).size(), 3u);

  ASSERT_TRUE(replace_file_atomically(target, "second").ok());
  EXPECT_EQ(*read_file_bounded(target, 10), "second");
  EXPECT_EQ(temps_of(target), std::vector<std::string>{kept.filename().string()});
  running.end();
  started_later.end();
}

}  // namespace
}  // namespace corvane::platform
