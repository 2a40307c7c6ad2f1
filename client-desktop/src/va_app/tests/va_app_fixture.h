// Tests only: a simulated machine for the VA-vozez tests (profile folders, a registry of the test's
// own, temporary folder) and small helpers to place programs, profiles and Uninstall entries.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/path_text.h"
#include "platform/registry.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_registry.h"
#include "platform/testing/temp_folder.h"
#include "platform/version_resource.h"
#include "test_runtime.h"

namespace corvane::client::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kUninstallRoot = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

class VaMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("CORVANE_MACHINE_ROOT", machine_.path().string());
    // The machine's own Windows folder (<root>/Windows here), which Windows components need.
    env_.set("SystemRoot", "C:\\Windows");
    env_.set("USERPROFILE", profile().string());
    env_.set("APPDATA", (profile() / "AppData/Roaming").string());
    env_.set("LOCALAPPDATA", (profile() / "AppData/Local").string());
    env_.set("TMP", (profile() / "AppData/Local/Temp").string());
    env_.set("TEMP", std::nullopt);
    env_.set("ProgramFiles", (machine_ / "Program Files").string());
    env_.set("ProgramW6432", std::nullopt);
    env_.set("FAKE_VA_VOZEZ_LOG", (machine_ / "va-vozez.log").string());
    ASSERT_TRUE(platform::create_dir_all(profile() / "AppData/Roaming").ok());
    ASSERT_TRUE(platform::create_dir_all(profile() / "AppData/Local/Temp").ok());
  }

  fs::path profile() const { return machine_ / "Users/alice"; }
  fs::path web_profile_dir() const {
    return profile() / "AppData/Roaming/ai.corvane.harness/harness/profiles/web";
  }
  fs::path package_path() const { return web_profile_dir() / "package.json"; }

  // A main program file with the given product version resource (a copy of the fake program, since
  // Windows keeps the resource in a program image), or without one (a file that is no image).
  static void place_program(const fs::path& path, std::optional<platform::FixedVersion> version) {
    ASSERT_TRUE(platform::create_dir_all(path.parent_path()).ok());
    if (!version) {
      ASSERT_TRUE(platform::write_file(path, "MZ fake image").ok());
      return;
    }
    std::error_code error;
    fs::copy_file(fake_program(), path, fs::copy_options::overwrite_existing, error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(
        platform::attach_version_resource(path, platform::make_version_resource(*version, *version)).ok());
  }

  // The fake VA-vozez program (testkit/fake_va_vozez).
  static fs::path fake_program() { return platform::utf8_path(FAKE_VA_VOZEZ); }

  static void put_uninstall_entry(platform::RegistryRoot root, const std::string& name,
                                  std::vector<std::pair<std::string, std::string>> values,
                                  platform::RegistryView view = platform::RegistryView::native) {
    auto key = platform::RegistryKey::create(root, std::string(kUninstallRoot) + "\\" + name, view);
    ASSERT_TRUE(key.ok()) << key.error().message();
    for (const auto& [value_name, text] : values) {
      ASSERT_TRUE(key->set_value(value_name, platform::RegistryValue::string_value(text)).ok());
    }
  }

  void write_package(std::string_view text) {
    ASSERT_TRUE(platform::create_dir_all(web_profile_dir()).ok());
    ASSERT_TRUE(platform::write_file(package_path(), text).ok());
  }

  std::string log_text() const {
    auto text = platform::read_file_bounded(machine_ / "va-vozez.log", 1 << 20);
    return text ? *text : std::string();
  }

  // Waits (bounded) until the started application has logged `count` starts, so that no started
  // program still writes into the machine folder when the test ends.
  bool wait_for_starts(std::size_t count) const {
    for (int i = 0; i < 1000; ++i) {
      const std::string log = log_text();
      std::size_t starts = 0;
      for (std::size_t at = log.find("started\n"); at != std::string::npos;
           at = log.find("started\n", at + 1)) {
        ++starts;
      }
      if (starts >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.spawn(std::move(task)).get();
  }

  platform::testing::TempFolder machine_;
  platform::testing::ScopedRegistry registry_;
  platform::testing::ScopedEnv env_;
  Runtime runtime_;
};

}  // namespace corvane::client::testing
