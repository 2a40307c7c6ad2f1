// The update package is run as an installer: an installer program with the mode's switch, an
// MSI package through msiexec, the outcome read from the exit code, and the package removed.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_process_support.h"
#include "platform/environment.h"
#include "platform/package_installer.h"
#include "platform/testing/scoped_env.h"

namespace corvane::platform {
namespace {

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Win32PackageInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = std::filesystem::temp_directory_path() /
              ("corvane-installer-record-" + std::to_string(::GetCurrentProcessId()) + ".txt");
    env_.set("CORVANE_TEST_INSTALLER_RECORD", record_.string());
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove(record_, ignored);
  }

  // The test child stands in for an installer program; it records the switches it was given.
  Status install(std::string_view mode, int exit_code) {
    env_.set("CORVANE_TEST_INSTALLER_EXIT", std::to_string(exit_code));
    return run_package_installer("corvane-link-1.0.31-setup.exe", package_, mode);
  }

  testing::ScopedEnv env_;
  std::filesystem::path record_;
  const std::string package_ = read_bytes(testing::test_child_path());
};

TEST_F(Win32PackageInstallerTest, AnInstallerProgramRunsWithTheSwitchOfItsMode) {
  const struct {
    std::string_view mode;
    std::string switches;
  } cases[] = {{"passive", "/passive\n"}, {"quiet", "/quiet\n"}, {"basicUi", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto installed = install(c.mode, 0);
    ASSERT_TRUE(installed.ok()) << installed.error().message();
    EXPECT_EQ(read_bytes(record_), c.switches);
  }
  EXPECT_TRUE(std::filesystem::is_empty(package_installer_dir())) << "the package was left behind";
}

TEST_F(Win32PackageInstallerTest, TheExitCodeDecides) {
  const struct {
    int exit_code;
    std::string error;  // empty: success
  } cases[] = {{0, ""},
               {3010, ""},  // done, a restart completes it
               {1602, "the installation was cancelled"},
               {1603, "the installer ended with exit code 1603"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit_code);
    auto installed = install("passive", c.exit_code);
    EXPECT_EQ(installed.ok() ? "" : installed.error().message(), c.error);
  }
}

TEST_F(Win32PackageInstallerTest, AnMsiPackageGoesThroughMsiexecAndItsFailureIsReported) {
  // Not a valid package: msiexec itself says so with its exit code.
  auto installed = run_package_installer("corvane-link-1.0.31.msi", "not an installer package", "quiet");
  ASSERT_FALSE(installed.ok());
  EXPECT_TRUE(installed.error().message().starts_with("the installer ended with exit code 16"))
      << installed.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(package_installer_dir()));
}

TEST_F(Win32PackageInstallerTest, RefusesOtherPackagesAndModes) {
  EXPECT_EQ(run_package_installer("setup.zip", package_, "passive").error().message(),
            "the installer package is neither .msi nor .exe");
  EXPECT_EQ(run_package_installer("..\\setup.exe", package_, "passive").error().message(),
            "the installer package name is not a plain file name");
  EXPECT_EQ(run_package_installer("setup.exe", package_, "silent").error().message(),
            "unknown installer mode");
}

}  // namespace
}  // namespace corvane::platform
