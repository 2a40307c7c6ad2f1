// A FIFO put where a regular file is expected is refused without waiting for a writer (only the
// stand-in's file system has FIFOs in folders).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/folder_handle.h"
#include "platform/os_error.h"
#include "platform/testing/temp_folder.h"

namespace corvane::platform {
namespace {

TEST(FolderHandleFifoTest, AFifoIsNotReadAsAFile) {
  testing::TempFolder dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto folder = FolderHandle::open_no_follow(dir.path());
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  auto result = folder->read_regular_file("fifo", 1024);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().os_code(), os_error::kAccessDenied) << result.error().message();
}

}  // namespace
}  // namespace corvane::platform
