// What Windows children promise beyond the interface: a process tree that ends with the process
// holding its job, exit codes of crashes, and programs in folders with blanks.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "child_process_support.h"
#include "platform/process_table.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::read_pipe;
using testing::test_child;

TEST(Win32ProcessTest, AChildsTreeEndsWhenTheProcessHoldingItDies) {
  // The child starts a tree of its own and is then killed from outside: no destructor runs in it,
  // yet its job goes with its last handle, and the tree with it.
  auto child = spawn_process(test_child({"own-child=30000", "sleep=30000"}));
  ASSERT_TRUE(child.ok()) << child.error().message();
  const std::string line = read_pipe(child->stdout_pipe(), "\n");
  ASSERT_TRUE(line.starts_with("child ")) << line;
  const auto grandchild_pid = static_cast<std::uint32_t>(std::stoul(line.substr(6)));
  auto grandchild = ProcessHandle::open(grandchild_pid);
  ASSERT_TRUE(grandchild.ok()) << grandchild.error().message();
  EXPECT_TRUE(grandchild->is_running().value());

  ASSERT_TRUE(ProcessHandle::open(static_cast<std::uint32_t>(child->pid())).value().terminate().ok());
  EXPECT_TRUE(grandchild->wait_for_exit(5s).value()) << "the tree outlived the process that held it";
}

TEST(Win32ProcessTest, CrashCodesAreShownInHexadecimal) {
  auto child = spawn_process(test_child({"exit=-1073741819"}));
  ASSERT_TRUE(child.ok());
  auto status = child->wait_for(5s);
  ASSERT_TRUE(status.ok() && status->has_value());
  EXPECT_EQ((*status)->code, static_cast<int>(0xC0000005u));
  EXPECT_EQ((*status)->describe(), "exit code: 0xC0000005");
}

TEST(Win32ProcessTest, ProgramsInFoldersWithBlanksAndNonAsciiNamesRun) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      (L"corvane test \u5f20\u4e09 " + std::to_wstring(::GetCurrentProcessId()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path program = folder / L"child program.exe";
  std::filesystem::copy_file(testing::test_child_path(), program,
                             std::filesystem::copy_options::overwrite_existing);
  ProcessOptions options = test_child({"out=ran in ", "cwd"});
  options.program = program;
  options.working_dir = folder;
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok()) << child.error().message();
  const std::u8string expected = folder.u8string();
  EXPECT_EQ(read_pipe(child->stdout_pipe()), "ran in " + std::string(expected.begin(), expected.end()));
  EXPECT_TRUE(child->wait()->success());
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace corvane::platform
