/*
 * Checks where the platform functions place the Windows folders below a root directory on the
 * host, how they turn Windows path texts into host paths, and when an environment variable or a
 * default decides a folder. The tests work on a ScopedMachine, which supplies the root, the user
 * name and the environment those functions consult. The fixture unsets the folder variables first,
 * so a test sees the defaults until it sets a variable itself.
 */
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/environment.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_machine.h"

namespace corvane::platform {
namespace {

using Path = std::filesystem::path;
using testing::ScopedEnv;

// A machine of the test's own whose variables are unset, so the machine's defaults show.
class MachineTest : public ::testing::Test {
 protected:
  // Runs once the members exist, so values the machine gave these variables are gone before a test
  // body starts.
  void SetUp() override {
    for (const char* name :
         {"APPDATA", "LOCALAPPDATA", "USERPROFILE", "ProgramData", "SystemRoot", "TMP", "TEMP"}) {
      env_.set(name, std::nullopt);
    }
  }
  // Must stay the first member: env_ and root_ are references taken from it, and members are
  // initialised in the order of their declaration.
  testing::ScopedMachine machine_{"li"};
  ScopedEnv& env_ = machine_.env();
  const Path& root_ = machine_.root();
};

TEST_F(MachineTest, FoldersLieUnderTheRoot) {
  const Path root = root_;
  EXPECT_EQ(machine_root(), root);
  // With the folders gone, the paths expected below must come out right without relying on a tree
  // that was there before.
  std::filesystem::remove_all(root / "ProgramData");
  std::filesystem::remove_all(root / "Windows");
  std::filesystem::remove_all(root / "Users");
  EXPECT_EQ(program_data_dir(), root / "ProgramData");
  EXPECT_EQ(system32_dir(), root / "Windows" / "System32");
  EXPECT_EQ(user_profile_dir(), root / "Users" / "li");
  EXPECT_EQ(default_roaming_app_data_dir(), root / "Users" / "li" / "AppData" / "Roaming");
  EXPECT_EQ(default_local_app_data_dir(), root / "Users" / "li" / "AppData" / "Local");
  EXPECT_EQ(temp_dir(), root / "Users" / "li" / "AppData" / "Local" / "Temp");
  // Asserted, not just expected, because the directory checks below mean nothing if the layout
  // could not be made.
  ASSERT_TRUE(ensure_machine_layout());
  EXPECT_TRUE(std::filesystem::is_directory(root / "ProgramData"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "Windows" / "System32"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "Users" / "li" / "AppData" / "Roaming"));
}

// What every system maps alike: the machine-wide folders of drive C lie in the root, in any
// spelling; a path inside the root or a host path stays as it is. (Other drives, UNC paths and
// the user's folders: tests/<system>/.)
TEST_F(MachineTest, MachineFolderTextsMapIntoTheRoot) {
  const Path root = root_;
  struct Case {
    std::string text;
    Path expected;
  };
  // For example, c:/Windows/System32/sc.exe loses its drive and continues below the root, while
  // rel\path gets no root and only has its separator changed, giving rel/path.
  const Case cases[] = {
      {"C:\\ProgramData\\corvane-vpn", root / "ProgramData" / "corvane-vpn"},
      {"c:/Windows/System32/sc.exe", root / "Windows" / "System32" / "sc.exe"},
      {"\\\\?\\C:\\ProgramData\\corvane-vpn\\bin", root / "ProgramData" / "corvane-vpn" / "bin"},
      {"C:\\Program Files\\Corvane\\a.exe", root / "Program Files" / "Corvane" / "a.exe"},
      {(root / "Users" / "li" / "AppData").string(), root / "Users" / "li" / "AppData"},
      {"/var/lib/thing", "/var/lib/thing"},
      {"rel\\path", Path("rel") / "path"},
  };
  for (const Case& c : cases) EXPECT_EQ(host_path(c.text), c.expected) << c.text;
}

TEST_F(MachineTest, ClassifiesPathTexts) {
  EXPECT_TRUE(is_absolute_path_text("C:\\x"));
  EXPECT_TRUE(is_absolute_path_text("/x"));
  EXPECT_TRUE(is_absolute_path_text("\\\\server\\share"));
  // A drive without a separator after the colon is relative to that drive's current directory, so
  // it does not count as absolute.
  EXPECT_FALSE(is_absolute_path_text("C:x"));
  EXPECT_FALSE(is_absolute_path_text("relative"));
  EXPECT_FALSE(is_absolute_path_text(""));
  EXPECT_TRUE(is_unc_path_text("\\\\server\\share\\Roaming"));
  EXPECT_TRUE(is_unc_path_text("//server/share"));
  EXPECT_TRUE(is_unc_path_text("\\\\?\\UNC\\server\\share"));
  EXPECT_FALSE(is_unc_path_text("\\\\?\\C:\\x"));
  EXPECT_FALSE(is_unc_path_text("C:\\x"));
  EXPECT_FALSE(is_unc_path_text("/home/li"));
}

TEST_F(MachineTest, VariablesOverrideDefaultsAndDefaultsFillTheEnvironment) {
  // A Windows text and a host path inside the root both win over the default.
  env_.set("ProgramData", "C:\\ProgramData\\Shared");
  EXPECT_EQ(program_data_dir(), root_ / "ProgramData" / "Shared");
  env_.set("ProgramData", (root_ / "Data").string());
  EXPECT_EQ(program_data_dir(), root_ / "Data");
  // Unset again so that the call below has a default to fill in; otherwise the Data folder would
  // still be the variable's value.
  env_.set("ProgramData", std::nullopt);
  env_.set("COMPUTERNAME", std::nullopt);
  apply_machine_environment_defaults();
  EXPECT_EQ(get_env("APPDATA"), default_roaming_app_data_dir().string());
  EXPECT_EQ(get_env("LOCALAPPDATA"), default_local_app_data_dir().string());
  EXPECT_EQ(get_env("ProgramData"), (root_ / "ProgramData").string());
  // Only the presence of a value is checked, not its text.
  EXPECT_TRUE(get_env("COMPUTERNAME"));
  EXPECT_EQ(windows_dir(), root_ / "Windows");
}

// The test support's machine: the product's view of every folder lies in its root.
TEST(ScopedMachineTest, EveryFolderOfTheMachineLiesInItsRoot) {
  // Built without the fixture, so the variables keep what the machine itself gave them.
  testing::ScopedMachine machine("wu");
  const Path root = machine.root();
  EXPECT_EQ(machine_root(), root);
  EXPECT_EQ(current_user_name(), "wu");
  EXPECT_EQ(program_data_dir(), root / "ProgramData");
  EXPECT_EQ(system32_dir(), root / "Windows" / "System32");
  EXPECT_EQ(user_profile_dir(), root / "Users" / "wu");
  // Passing the value through host_path lets the check hold for a Windows text as well as for a
  // host path inside the root.
  EXPECT_EQ(host_path(*get_env("APPDATA")), root / "Users" / "wu" / "AppData" / "Roaming");
  EXPECT_EQ(temp_dir(), root / "Users" / "wu" / "AppData" / "Local" / "Temp");
  EXPECT_TRUE(std::filesystem::is_directory(temp_dir()));
  EXPECT_TRUE(std::filesystem::is_directory(system32_dir()));
}

}  // namespace
}  // namespace corvane::platform
