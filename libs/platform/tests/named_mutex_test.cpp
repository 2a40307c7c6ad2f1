#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include "object_test_support.h"
#include "platform/file_system.h"
#include "platform/os_error.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::ForkedChild;

constexpr std::string_view kName = "Global\\com.corvane.test-arbitration";

class NamedMutexTest : public ::testing::Test {
 protected:
  testing::ScopedObjectNamespace ns_;
};

TEST_F(NamedMutexTest, CreatorOwnsAndOthersWaitWithABound) {
  auto first = NamedMutex::create(kName, true);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE(first->already_existed());
  EXPECT_TRUE(first->owned());

  auto second = NamedMutex::create(kName, true);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->already_existed());
  EXPECT_FALSE(second->owned()) << "initial ownership is not granted on an existing mutex";
  EXPECT_EQ(second->wait(20ms).value(), MutexWaitResult::timed_out);
  EXPECT_EQ(wait_result_code(MutexWaitResult::timed_out), 258u);

  EXPECT_EQ(first->wait(0ms).value(), MutexWaitResult::acquired) << "the owner re-enters";
  ASSERT_TRUE(first->release().ok());
  EXPECT_EQ(second->wait(0ms).value(), MutexWaitResult::timed_out) << "still owned once";
  ASSERT_TRUE(first->release().ok());
  EXPECT_EQ(first->release().error().os_code(), 288);
  EXPECT_EQ(second->wait(0ms).value(), MutexWaitResult::acquired);
}

TEST_F(NamedMutexTest, UntrustedFolder) {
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

TEST_F(NamedMutexTest, MutexVanishesWithItsLastHandle) {
  {
    auto handle = NamedMutex::create(kName, false);
    ASSERT_TRUE(handle.ok());
  }
  auto again = NamedMutex::create(kName, true);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->already_existed());
  EXPECT_TRUE(again->owned());
}

TEST_F(NamedMutexTest, NamesAndNamespacesAreSeparate) {
  auto global = NamedMutex::create("Global\\x", true);
  auto local = NamedMutex::create("Local\\x", true);
  auto plain = NamedMutex::create("x", false);
  ASSERT_TRUE(global.ok() && local.ok() && plain.ok());
  EXPECT_FALSE(local->already_existed()) << "Local\\ and Global\\ are different namespaces";
  EXPECT_TRUE(plain->already_existed()) << "no prefix means Local\\";
  EXPECT_EQ(NamedMutex::create("Global\\", false).error().os_code(), 123);
  EXPECT_EQ(NamedMutex::create("Session\\1\\x", false).error().os_code(), 123);
}

TEST_F(NamedMutexTest, KilledHolderLeavesTheMutexAbandoned) {
  ForkedChild holder([](ForkedChild& self) {
    auto mutex = NamedMutex::create(kName, true);
    self.signal_parent(mutex.ok() && mutex->owned() ? 'o' : 'f');
    ::pause();
    return 0;
  });
  ASSERT_EQ(holder.wait_for_signal(), 'o');
  auto mutex = NamedMutex::create(kName, true);
  ASSERT_TRUE(mutex.ok());
  EXPECT_TRUE(mutex->already_existed());
  EXPECT_EQ(mutex->wait(10ms).value(), MutexWaitResult::timed_out);

  holder.kill_now();
  holder.wait();
  auto result = mutex->wait(1s);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, MutexWaitResult::abandoned);
  EXPECT_EQ(wait_result_code(*result), 0x80u);
  ASSERT_TRUE(mutex->release().ok());
  EXPECT_EQ(mutex->wait(0ms).value(), MutexWaitResult::acquired) << "a release clears the mark";
}

TEST_F(NamedMutexTest, WaiterGetsTheMutexWhenAnotherProcessReleasesIt) {
  ForkedChild holder([](ForkedChild& self) {
    auto mutex = NamedMutex::create(kName, true);
    self.signal_parent('o');
    ::usleep(50'000);
    return mutex->release().ok() ? 0 : 1;
  });
  ASSERT_EQ(holder.wait_for_signal(), 'o');
  auto mutex = NamedMutex::create(kName, false);
  ASSERT_TRUE(mutex.ok());
  EXPECT_EQ(mutex->wait(5s).value(), MutexWaitResult::acquired);
  EXPECT_EQ(holder.wait(), 0);
}

}  // namespace
}  // namespace corvane::platform
