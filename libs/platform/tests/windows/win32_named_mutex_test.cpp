// Named mutexes are the system's own: other programs reach them by the system's names.
#include <windows.h>

#include <gtest/gtest.h>

#include "object_test_support.h"
#include "platform/named_mutex.h"
#include "unique_handle.h"

namespace corvane::platform {
namespace {

// Opening never creates the mutex, so failure means it could not be reached by that name. Widening
// char by char is right for ASCII names only.
bool system_mutex_exists(const std::string& name) {
  const std::wstring wide(name.begin(), name.end());
  const win32::KernelHandle opened(::OpenMutexW(SYNCHRONIZE, FALSE, wide.c_str()));
  return opened.valid();
}

// The namespace goes between the scope and the name, and a name without a scope lands in "Local\".
// Both mutexes must stay held during the checks, because the system drops a named mutex with its
// last handle.
TEST(Win32NamedMutexTest, NamesAreTheSystemsWithinTheMachinesNamespace) {
  testing::ScopedObjectNamespace ns;
  auto global = NamedMutex::create("Global\\corvane-arbitration", true);
  auto local = NamedMutex::create("corvane-capability", false);
  ASSERT_TRUE(global.ok() && local.ok());
  EXPECT_TRUE(system_mutex_exists("Global\\corvane-ns." + ns.name() + ".corvane-arbitration"));
  EXPECT_TRUE(system_mutex_exists("Local\\corvane-ns." + ns.name() + ".corvane-capability"));
  EXPECT_FALSE(system_mutex_exists("Global\\corvane-arbitration")) << "the namespace keeps tests apart";

  ::SetEnvironmentVariableW(L"CORVANE_PIPE_NAMESPACE", nullptr);
  // With the namespace off, the unique part is put into the name itself.
  const std::string own = "Global\\com.corvane.vpn-startup-arbitration-" + ns.name();
  auto product = NamedMutex::create(own, true);
  ASSERT_TRUE(product.ok());
  EXPECT_TRUE(system_mutex_exists(own)) << "without a namespace the name is the product's own";
}

}  // namespace
}  // namespace corvane::platform
