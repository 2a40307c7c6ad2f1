// The stand-in's hives: HKEY_CURRENT_USER is the profile's own, and the 32-bit view of
// HKLM\Software is its WOW6432Node key, as on 64-bit Windows.
#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"

namespace corvane::platform {
namespace {

constexpr auto kHklm = RegistryRoot::local_machine;

// Keys are created under one profile and one view, then looked up from another; no handle is kept,
// so root, path and view alone decide where each lookup lands.
TEST(RegistryHivesTest, ProfilesAndViewsAreSeparate) {
  testing::TempFolder machine;
  testing::ScopedEnv env;
  env.set("CORVANE_MACHINE_ROOT", machine.path().string());
  env.set("SystemRoot", std::nullopt);
  env.set("USERPROFILE", (machine / "Users/alice").string());
  const std::string uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  ASSERT_TRUE(RegistryKey::create(RegistryRoot::current_user, uninstall + "\\App").ok());

  // The path spelled out with WOW6432Node must reach the key just made through the 32-bit view,
  // while the same short path in the 64-bit view must give error 2, file not found.
  ASSERT_TRUE(RegistryKey::create(kHklm, uninstall + "\\Old32", RegistryView::view_32).ok());
  EXPECT_TRUE(
      RegistryKey::open(kHklm, "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Old32")
          .ok());
  EXPECT_EQ(RegistryKey::open(kHklm, uninstall + "\\Old32", RegistryView::view_64).error().os_code(), 2);

  // Only the variable changes, so a profile remembered from the first call would still find
  // alice's key.
  env.set("USERPROFILE", (machine / "Users/bob").string());
  EXPECT_EQ(RegistryKey::open(RegistryRoot::current_user, uninstall + "\\App").error().os_code(), 2)
      << "another user has another HKEY_CURRENT_USER";
}

}  // namespace
}  // namespace corvane::platform
