/*
 * Checks that a held lock makes a second request time out, leaves the file readable, and can be
 * taken again once its holder is destroyed.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/testing/temp_folder.h"

namespace corvane::platform {
namespace {

TEST(FileLock, HoldersExcludeEachOtherUntilReleased) {
  testing::TempFolder folder;
  const auto path = folder / "state.lock";
  auto first = FileLock::acquire(path, std::chrono::milliseconds(100));
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Asked for in the same process, so the exclusion cannot rest on holders being different
  // processes.
  auto second = FileLock::acquire(path, std::chrono::milliseconds(50));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is_os(os_error::kTimeout)) << second.error().message();
  EXPECT_TRUE(read_file_prefix(path, 10).ok()) << "a held lock never stands in the way of reading the file";
  { FileLock released = std::move(*first); }
  EXPECT_TRUE(FileLock::acquire(path, std::chrono::milliseconds(100)).ok());
}

}  // namespace
}  // namespace corvane::platform
