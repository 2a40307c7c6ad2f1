#include "platform/file_read_at.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_faults.h"

namespace corvane::platform {
namespace {

TEST(FileReadAtTest, ReadsAtOffsetWithoutMovingThePositionAndHonoursFaults) {
  const Path path = Path(::testing::TempDir()) / "read_at_test.bin";
  ASSERT_TRUE(write_file(path, "0123456789"));
  auto file = File::open(path, OpenOptions::for_read());
  ASSERT_TRUE(file);
  char buf[4];
  auto n = read_at(*file, 6, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "6789");
  n = read_at(*file, 10, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  n = file->read(buf);  // the position is still at the start
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "0123");
  {
    ScopedFileFault fault({.op = FileOp::read, .path_contains = "read_at_test", .os_code = 33});
    auto failed = read_at(*file, 0, buf);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is_os(33));
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace corvane::platform
