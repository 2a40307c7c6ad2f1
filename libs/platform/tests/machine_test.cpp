#include "platform/machine.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"

namespace corvane::platform {
namespace {

using testing::ScopedEnv;

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("CORVANE_MACHINE_ROOT", dir_.path().string());
    for (const char* name :
         {"APPDATA", "LOCALAPPDATA", "USERPROFILE", "ProgramData", "SystemRoot", "TMP", "TEMP"}) {
      env_.set(name, std::nullopt);
    }
    env_.set("USERNAME", "li");
  }
  testing::TempFolder dir_;
  ScopedEnv env_;
};

TEST_F(MachineTest, FoldersLieUnderTheRoot) {
  const Path root = dir_.path();
  EXPECT_EQ(machine_root(), root);
  EXPECT_EQ(program_data_dir(), root / "ProgramData");
  EXPECT_EQ(system32_dir(), root / "Windows" / "System32");
  EXPECT_EQ(user_profile_dir(), root / "Users" / "li");
  EXPECT_EQ(default_roaming_app_data_dir(), root / "Users" / "li" / "AppData" / "Roaming");
  EXPECT_EQ(default_local_app_data_dir(), root / "Users" / "li" / "AppData" / "Local");
  EXPECT_EQ(temp_dir(), root / "Users" / "li" / "AppData" / "Local" / "Temp");
  ASSERT_TRUE(ensure_machine_layout());
  EXPECT_TRUE(path_exists(root / "ProgramData"));
  EXPECT_TRUE(path_exists(root / "Windows" / "System32"));
  EXPECT_TRUE(path_exists(root / "Users" / "li" / "AppData" / "Roaming"));
}

TEST_F(MachineTest, WindowsPathTextsMapIntoTheRoot) {
  const Path root = dir_.path();
  struct Case {
    const char* text;
    Path expected;
  };
  const Case cases[] = {
      {"C:\\ProgramData\\corvane-vpn", root / "ProgramData" / "corvane-vpn"},
      {"c:/Windows/System32/sc.exe", root / "Windows" / "System32" / "sc.exe"},
      {"\\\\?\\C:\\Users\\li", root / "Users" / "li"},
      {"D:\\data\\x", root / "Volumes" / "D" / "data" / "x"},
      {"\\\\server\\share\\Roaming", root / "UNC" / "server" / "share" / "Roaming"},
      {"\\\\?\\UNC\\server\\share\\a", root / "UNC" / "server" / "share" / "a"},
      {"/var/lib/thing", "/var/lib/thing"},
      {"rel\\path", Path("rel") / "path"},
  };
  for (const Case& c : cases) EXPECT_EQ(host_path(c.text), c.expected) << c.text;
}

TEST_F(MachineTest, ClassifiesPathTexts) {
  EXPECT_TRUE(is_absolute_path_text("C:\\x"));
  EXPECT_TRUE(is_absolute_path_text("/x"));
  EXPECT_TRUE(is_absolute_path_text("\\\\server\\share"));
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
  env_.set("ProgramData", "C:\\Data");
  EXPECT_EQ(program_data_dir(), dir_.path() / "Data");
  env_.set("ProgramData", std::nullopt);
  env_.set("COMPUTERNAME", std::nullopt);
  apply_machine_environment_defaults();
  EXPECT_EQ(get_env("APPDATA"), default_roaming_app_data_dir().string());
  EXPECT_EQ(get_env("LOCALAPPDATA"), default_local_app_data_dir().string());
  EXPECT_EQ(get_env("ProgramData"), (dir_.path() / "ProgramData").string());
  EXPECT_TRUE(get_env("COMPUTERNAME"));
}

}  // namespace
}  // namespace corvane::platform
