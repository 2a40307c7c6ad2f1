// Real sharing violations: another holder that does not share deletion blocks a replace or a
// delete with the system's own error, and a retry schedule carries the write through once the
// holder lets go (here: during the first wait, deterministically).
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/retry.h"
#include "platform/testing/temp_folder.h"
#include "unique_handle.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

win32::KernelHandle hold_without_sharing_deletion(const Path& path) {
  return win32::KernelHandle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, 0, nullptr));
}

bool is_sharing_error(const Error& error) {
  return error.is_os(os_error::kAccessDenied) || error.is_os(os_error::kSharingViolation) ||
         error.is_os(os_error::kLockViolation);
}

TEST(Win32SharingTest, AHolderBlocksUntilItLetsGoAndTheScheduleWaitsForIt) {
  testing::TempFolder dir;
  const Path target = dir / "state.json";
  ASSERT_TRUE(write_file(target, "old").ok());
  win32::KernelHandle holder = hold_without_sharing_deletion(target);
  ASSERT_TRUE(holder);

  AtomicWriteStage stage{};
  const Status blocked = replace_file_atomically(target, "new", {}, &stage);
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(is_sharing_error(blocked.error())) << blocked.error().message();
  EXPECT_EQ(stage, AtomicWriteStage::replace);
  const Status not_deleted = remove_file(target);
  ASSERT_FALSE(not_deleted.ok());
  EXPECT_TRUE(not_deleted.error().is_os(os_error::kSharingViolation)) << not_deleted.error().message();
  EXPECT_EQ(list_directory(dir.path())->size(), 1u) << "no temporary file left";

  std::vector<std::chrono::milliseconds> waits;
  set_retry_sleep_for_testing([&](std::chrono::milliseconds wait) {
    waits.push_back(wait);
    holder.reset();
  });
  const AtomicWriteOptions retried{.replace_retry = {{25ms, 50ms, 100ms}, {5, 32, 33}}};
  const Status replaced = replace_file_atomically(target, "new", retried);
  set_retry_sleep_for_testing({});
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{25ms});
  EXPECT_EQ(*read_file_bounded(target, 10), "new");
}

}  // namespace
}  // namespace corvane::platform
