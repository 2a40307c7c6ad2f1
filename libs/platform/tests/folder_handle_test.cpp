#include "platform/folder_handle.h"

#include <gtest/gtest.h>

#include "platform/file_faults.h"
#include "platform/os_error.h"
#include "platform/testing/symlink.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wine.h"

namespace corvane::platform {
namespace {

using testing::TempFolder;

TEST(FolderHandleTest, OpensAFolderAndActsOnItsEntries) {
  TempFolder dir;
  ASSERT_TRUE(create_dir_all(dir / "data" / "sub"));
  ASSERT_TRUE(write_file(dir / "data" / "helper.log", "log"));
  auto folder = FolderHandle::open_no_follow(dir / "data");
  ASSERT_TRUE(folder.ok()) << folder.error().message();

  EXPECT_EQ(folder->entry_metadata("helper.log")->type, FileType::regular);
  EXPECT_EQ(folder->entry_metadata("helper.log")->size, 3u);
  EXPECT_EQ(folder->entry_metadata("sub")->type, FileType::directory);
  EXPECT_TRUE(folder->entry_metadata("missing").error().is_os(os_error::kFileNotFound));

  ASSERT_TRUE(folder->rename_entry("helper.log", "helper.log.untrusted"));
  EXPECT_EQ(*read_file_bounded(dir / "data" / "helper.log.untrusted", 10), "log");
  ASSERT_TRUE(write_file(dir / "data" / "helper.log", "new"));
  EXPECT_TRUE(
      folder->rename_entry("helper.log", "helper.log.untrusted").error().is_os(os_error::kAlreadyExists));
  EXPECT_EQ(*read_file_bounded(dir / "data" / "helper.log.untrusted", 10), "log") << "never replaced";

  ASSERT_TRUE(folder->remove_regular_file("helper.log.untrusted"));
  EXPECT_FALSE(path_exists(dir / "data" / "helper.log.untrusted"));
  EXPECT_TRUE(folder->remove_regular_file("sub").error().is_os(os_error::kAccessDenied));
  EXPECT_TRUE(path_exists(dir / "data" / "sub"));
  EXPECT_TRUE(folder->remove_regular_file("missing").error().is_os(os_error::kFileNotFound));

  // Entry names are single components.
  for (const char* name : {"", ".", "..", "sub/x"}) {
    EXPECT_TRUE(folder->entry_metadata(name).error().is_os(os_error::kInvalidParameter)) << name;
  }
  ScopedFileFault fault({.op = FileOp::remove, .path_contains = "helper.log", .os_code = 32});
  EXPECT_TRUE(folder->remove_regular_file("helper.log").error().is_os(32));
}

TEST(FolderHandleTest, ReadsOnlyARegularFileAndOnlyUpToTheLimit) {
  TempFolder dir;
  ASSERT_TRUE(write_file(dir / "file", "0123456789"));
  ASSERT_TRUE(create_dir_all(dir / "folder"));
  auto folder = FolderHandle::open_no_follow(dir.path());
  ASSERT_TRUE(folder.ok()) << folder.error().message();

  auto read = folder->read_regular_file("file", 10);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->bytes, "0123456789");
  EXPECT_EQ(read->metadata.type, FileType::regular);
  EXPECT_EQ(read->metadata.size, 10u);

  auto over = folder->read_regular_file("file", 9);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "file exceeds 9 bytes");

  const struct {
    const char* name;
    int code;
  } refused[] = {{"folder", os_error::kAccessDenied},
                 {"missing", os_error::kFileNotFound},
                 {"..", os_error::kInvalidParameter},
                 {"folder/file", os_error::kInvalidParameter}};
  for (const auto& entry : refused) {
    auto result = folder->read_regular_file(entry.name, 1024);
    ASSERT_FALSE(result.ok()) << entry.name;
    EXPECT_EQ(result.error().os_code(), entry.code) << entry.name << ": " << result.error().message();
  }
}

// The open folder stays the one that was checked when its path leads elsewhere later.
TEST(FolderHandleTest, ActsOnTheFolderItOpenedWhereverItsPathLeadsLater) {
  CORVANE_SKIP_UNDER_WINE("wine finds names relative to a folder handle by the folder's path");
  TempFolder dir;
  ASSERT_TRUE(create_dir(dir / "data"));
  auto folder = FolderHandle::open_no_follow(dir / "data");
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  ASSERT_TRUE(rename_file(dir / "data", dir / "moved"));
  ASSERT_TRUE(create_dir(dir / "data"));
  for (const char* where : {"data", "moved"}) {
    ASSERT_TRUE(write_file(dir / where / "identity", where));
    ASSERT_TRUE(write_file(dir / where / "stale", where));
  }
  EXPECT_EQ(folder->read_regular_file("identity", 64).value().bytes, "moved");
  ASSERT_TRUE(folder->remove_regular_file("stale"));
  EXPECT_FALSE(path_exists(dir / "moved" / "stale"));
  EXPECT_EQ(*read_file_bounded(dir / "data" / "stale", 10), "data");
}

TEST(FolderHandleTest, RefusesPathsThatAreNotPlainFolders) {
  TempFolder dir;
  ASSERT_TRUE(write_file(dir / "file", "x"));
  EXPECT_TRUE(FolderHandle::open_no_follow("relative/folder").error().is_os(os_error::kInvalidParameter));
  EXPECT_TRUE(
      FolderHandle::open_no_follow(dir / "a" / ".." / "b").error().is_os(os_error::kInvalidParameter));
  EXPECT_TRUE(FolderHandle::open_no_follow(dir / "missing" / "x").error().is_os(os_error::kPathNotFound));
  EXPECT_TRUE(FolderHandle::open_no_follow(dir / "file" / "x").error().is_os(os_error::kDirectoryName));
}

// A link anywhere on the way is refused; a link inside the folder is looked at, renamed and
// refused as a link, and what it points to stays untouched.
TEST(FolderHandleTest, NeverFollowsALink) {
  CORVANE_SKIP_UNDER_WINE(testing::kNoLinksUnderWine);
  TempFolder dir;
  ASSERT_TRUE(create_dir_all(dir / "real" / "data"));
  ASSERT_TRUE(write_file(dir / "victim", "keep"));
  ASSERT_TRUE(testing::make_symlink(dir / "real", dir / "swapped"));
  EXPECT_TRUE(
      FolderHandle::open_no_follow(dir / "swapped" / "data").error().is_os(os_error::kCantAccessFile));
  EXPECT_TRUE(FolderHandle::open_no_follow(dir / "swapped").error().is_os(os_error::kCantAccessFile));

  ASSERT_TRUE(testing::make_symlink(dir / "victim", dir / "real" / "data" / "helper.log"));
  auto folder = FolderHandle::open_no_follow(dir / "real" / "data");
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  EXPECT_EQ(folder->entry_metadata("helper.log")->type, FileType::symlink);
  EXPECT_TRUE(folder->read_regular_file("helper.log", 64).error().is_os(os_error::kCantAccessFile));
  EXPECT_TRUE(folder->remove_regular_file("helper.log").error().is_os(os_error::kAccessDenied));
  ASSERT_TRUE(folder->rename_entry("helper.log", "helper.log.untrusted"));
  EXPECT_EQ(link_metadata(dir / "real" / "data" / "helper.log.untrusted")->type, FileType::symlink);
  EXPECT_EQ(*read_file_bounded(dir / "victim", 10), "keep");

  // Nor is a link put in the place of the open folder later.
  ASSERT_TRUE(write_file(dir / "real" / "data" / "identity", "own"));
  ASSERT_TRUE(rename_file(dir / "real" / "data", dir / "real" / "moved"));
  ASSERT_TRUE(create_dir(dir / "elsewhere"));
  ASSERT_TRUE(write_file(dir / "elsewhere" / "identity", "other"));
  ASSERT_TRUE(testing::make_symlink(dir / "elsewhere", dir / "real" / "data"));
  EXPECT_EQ(folder->read_regular_file("identity", 64).value().bytes, "own");
  EXPECT_TRUE(FolderHandle::open_no_follow(dir / "real" / "data").error().is_os(os_error::kCantAccessFile));
}

TEST(FolderHandleTest, SameFileTellsNamesOfOneFileFromCopies) {
  TempFolder dir;
  ASSERT_TRUE(write_file(dir / "file", "x"));
  ASSERT_TRUE(write_file(dir / "copy", "x"));
  ASSERT_TRUE(platform::create_hard_link(dir / "file", dir / "hard"));
  EXPECT_TRUE(same_file(dir / "file", dir / "hard").value());
  EXPECT_FALSE(same_file(dir / "file", dir / "copy").value());
  auto missing = same_file(dir / "file", dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), os_error::kFileNotFound);
}

TEST(FolderHandleTest, SameFileFollowsLinks) {
  CORVANE_SKIP_UNDER_WINE(testing::kNoLinksUnderWine);
  TempFolder dir;
  ASSERT_TRUE(write_file(dir / "file", "x"));
  ASSERT_TRUE(testing::make_symlink(dir / "file", dir / "soft"));
  EXPECT_TRUE(same_file(dir / "soft", dir / "file").value());
}

}  // namespace
}  // namespace corvane::platform
