/*
 * Maps files written to the test temp folder and compares the mapped bytes with what was written.
 * A view has to stay readable after its file is closed and after being moved, and mapping has to
 * fail when a read fault is injected or the file is already closed.
 */
#include "platform/file_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "platform/file_faults.h"
#include "platform/os_error.h"

namespace corvane::platform {
namespace {

std::string text_of(const FileView& view) {
  return {reinterpret_cast<const char*>(view.bytes().data()), view.bytes().size()};
}

TEST(FileViewTest, ShowsTheWholeFileAndSurvivesTheFileAndAMove) {
  const Path folder = Path(::testing::TempDir());
  // Each row: what the file holds; a view spans it all, also past the first page.
  const std::string contents[] = {"0123456789", std::string(3 * 4096 + 5, 'q') + "end", ""};
  // The second row is 3 * 4096 + 5 + 3 = 12296 bytes, so its "end" lies past the third 4096-byte
  // block. The empty row must map successfully and give no bytes.
  for (const auto& content : contents) {
    const Path path = folder / "file_view_test.bin";
    ASSERT_TRUE(write_file(path, content));
    FileView moved;
    {
      auto file = File::open(path, OpenOptions::for_read());
      ASSERT_TRUE(file);
      auto view = FileView::map(*file);
      ASSERT_TRUE(view) << content.size();
      ASSERT_TRUE(file->close());
      // The view outlives the handle it was made from, and moves.
      moved = std::move(*view);
      EXPECT_TRUE(view->bytes().empty());
    }
    EXPECT_EQ(text_of(moved), content);
    // Drops the view before the removal, because Windows does not delete a file that is still
    // mapped.
    moved = FileView();
    std::filesystem::remove(path);
  }
}

TEST(FileViewTest, AClosedFileOrAnInjectedFaultGivesNoView) {
  const Path path = Path(::testing::TempDir()) / "file_view_fault.bin";
  ASSERT_TRUE(write_file(path, "abc"));
  auto file = File::open(path, OpenOptions::for_read());
  ASSERT_TRUE(file);
  {
    ScopedFileFault fault({.op = FileOp::read, .path_contains = "file_view_fault", .os_code = 33});
    auto failed = FileView::map(*file);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is_os(33));
  }
  ASSERT_TRUE(file->close());
  auto closed = FileView::map(*file);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is_os(os_error::kInvalidHandle));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace corvane::platform
