// Delay-loaded DLLs come from the program's folder or System32 only: a DLL of the same name in
// the current folder or on PATH is never loaded.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/delay_load.h"
#include "platform/environment.h"
#include "platform/testing/scoped_machine.h"

namespace corvane::platform {
namespace {

using Answer = int (*)();

std::filesystem::path program_folder() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, length)).parent_path();
}

// The current folder for one scope.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const std::filesystem::path& folder)
      : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedCurrentFolder() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST(Win32DelayLoadTest, LibrariesComeFromTheProgramsFolderNeverTheCurrentFolderOrPath) {
  auto answer =
      reinterpret_cast<Answer>(delay_load_symbol("corvane_test_library.dll", "corvane_test_library_answer"));
  ASSERT_NE(answer, nullptr) << "the DLL beside the program";
  EXPECT_EQ(answer(), 42);

  testing::ScopedMachine machine;
  const std::filesystem::path planted = machine / "corvane_planted_library.dll";
  std::filesystem::copy_file(program_folder() / "corvane_test_library.dll", planted);
  machine.env().set("PATH", machine.root().string() + ";" + get_env("PATH").value_or(""));
  {
    ScopedCurrentFolder current(machine.root());
    std::string error;
    EXPECT_EQ(delay_load_symbol("corvane_planted_library.dll", "corvane_test_library_answer", &error),
              nullptr);
    EXPECT_NE(error.find("(os error 126)"), std::string::npos) << error;
  }
  // The same file named by its absolute path loads: it was the search that passed it over.
  auto planted_answer =
      reinterpret_cast<Answer>(delay_load_symbol(planted.string().c_str(), "corvane_test_library_answer"));
  ASSERT_NE(planted_answer, nullptr);
  EXPECT_EQ(planted_answer(), 42);
}

}  // namespace
}  // namespace corvane::platform
