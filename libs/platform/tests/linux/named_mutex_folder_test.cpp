// The stand-in's namespace folders: one that another account could have made first is used only
// when it is safe.
#include <gtest/gtest.h>

#include "object_test_support.h"
#include "platform/file_system.h"
#include "platform/named_mutex.h"
#include "platform/os_error.h"

namespace corvane::platform {
namespace {

constexpr std::string_view kName = "Global\\com.corvane.test-arbitration";

class NamedMutexFolderTest : public ::testing::Test {
 protected:
  testing::ScopedObjectNamespace ns_;
};

TEST_F(NamedMutexFolderTest, UntrustedFolder) {
  // (A short test name: the namespace folder is named after it in plain text.)
  // Someone made this test's namespace folder first: others may write to it without the sticky
  // bit, or it is a link to a folder of theirs. Neither is used.
  const std::filesystem::path folder = ns_.folder();
  ASSERT_TRUE(platform::create_dir_all(folder.parent_path()).ok());
  ASSERT_TRUE(platform::create_dir(folder).ok());
  ASSERT_TRUE(platform::set_permissions(folder, 0777).ok());
  auto refused = NamedMutex::create(kName, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_os(os_error::kAccessDenied)) << refused.error().message();

  ASSERT_TRUE(platform::remove_directory(folder).ok());
  const std::filesystem::path elsewhere = folder.string() + "-elsewhere";
  ASSERT_TRUE(platform::create_dir(elsewhere, 01777).ok());
  ASSERT_TRUE(platform::set_permissions(elsewhere, 01777).ok());
  std::filesystem::create_directory_symlink(elsewhere, folder);
  auto linked = NamedMutex::create(kName, true);
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(linked.error().is_os(os_error::kCantAccessFile)) << linked.error().message();
  EXPECT_TRUE(platform::list_directory(elsewhere).value().empty());
  ASSERT_TRUE(platform::remove_file(folder).ok());
  ASSERT_TRUE(platform::remove_directory(elsewhere).ok());

  // Made by the stand-in itself: sticky, and used.
  auto created = NamedMutex::create(kName, true);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(platform::link_metadata(folder).value().mode, 01777u);
}

}  // namespace
}  // namespace corvane::platform
