#include "platform/file_read_at.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/file_faults.h"

namespace corvane::platform {
namespace {

TEST(FileReadAtTest, ReadsAtOffsetAndLeavesThePositionPastWhatItReadAndHonoursFaults) {
  const Path path = Path(::testing::TempDir()) / "read_at_test.bin";
  ASSERT_TRUE(write_file(path, "0123456789"));
  auto file = File::open(path, OpenOptions{.read = true, .write = true});
  ASSERT_TRUE(file);
  char buf[4];
  // Each row: a positioned read, what it gives, and what the next sequential read gives.
  const struct {
    std::uint64_t offset;
    std::string read;
    std::string then;
  } cases[] = {
      {2, "2345", "6789"},  // forward
      {0, "0123", "4567"},  // back again
      {8, "89", ""},        // a short read at the end
      {10, "", ""},         // at the end
  };
  for (const auto& c : cases) {
    auto n = read_at(*file, c.offset, buf);
    ASSERT_TRUE(n) << c.offset;
    EXPECT_EQ(std::string(buf, *n), c.read) << c.offset;
    auto next = file->read(buf);
    ASSERT_TRUE(next) << c.offset;
    EXPECT_EQ(std::string(buf, *next), c.then) << c.offset;
  }
  // Past the end nothing is read, and the position still moves to the offset: a write goes there.
  auto n = read_at(*file, 12, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE(file->write_all("!"));
  {
    ScopedFileFault fault({.op = FileOp::read, .path_contains = "read_at_test", .os_code = 33});
    auto failed = read_at(*file, 0, buf);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is_os(33));
  }
  ASSERT_TRUE(file->close());
  EXPECT_EQ(read_file_bounded(path, 100).value(), std::string("0123456789\0\0!", 13));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace corvane::platform
