// The views of the real HKEY_LOCAL_MACHINE\Software: the 32-bit view (KEY_WOW64_32KEY) is its
// WOW6432Node key, the 64-bit view the native one. Keys of this test only, removed afterwards.
#include <gtest/gtest.h>

#include "base/random.h"
#include "platform/registry.h"

namespace corvane::platform {
namespace {

constexpr auto kHklm = RegistryRoot::local_machine;

TEST(Win32RegistryViewsTest, ThirtyTwoBitViewOfSoftwareIsWow6432Node) {
  const std::string name = "corvane-test-" + new_uuid_v4();
  const std::string key = "Software\\" + name;
  ASSERT_TRUE(RegistryKey::create(kHklm, key, RegistryView::view_32).ok());
  EXPECT_TRUE(RegistryKey::open(kHklm, "Software\\WOW6432Node\\" + name).ok());
  EXPECT_EQ(RegistryKey::open(kHklm, key, RegistryView::view_64).error().os_code(), 2);
  EXPECT_EQ(RegistryKey::open(kHklm, key).error().os_code(), 2)
      << "a 64-bit program's own view is the 64-bit one";

  ASSERT_TRUE(RegistryKey::create(kHklm, key, RegistryView::view_64).ok());
  auto in_32 = RegistryKey::open(kHklm, "Software", RegistryView::view_32).value();
  ASSERT_TRUE(in_32.delete_subkey_tree(name).ok());
  EXPECT_TRUE(RegistryKey::open(kHklm, key).ok()) << "deleting in one view leaves the other";
  ASSERT_TRUE(RegistryKey::open(kHklm, "Software").value().delete_subkey_tree(name).ok());
}

}  // namespace
}  // namespace corvane::platform
