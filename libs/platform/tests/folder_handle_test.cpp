/*
 * Runs folder handles against real temporary trees. A folder is opened by absolute path with
 * open_no_follow, or by name with open_folder from a handle already open, and its entries are then
 * inspected, read, renamed or removed by single names through that handle. Effects on disk are
 * checked by path, independently of the handle, and refusals by their os_error code, with the same
 * codes expected on Windows and Linux. The last two tests cover same_file, which takes two paths
 * and no handle.
 */
#include "platform/folder_handle.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "platform/file_faults.h"
#include "platform/os_error.h"
#include "platform/testing/symlink.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wine.h"
#include "platform/user_accounts.h"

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
  // A new helper.log makes the second rename meet a taken name. It must fail and leave the older
  // content "log" there, where a plain POSIX rename would silently replace it with "new".
  ASSERT_TRUE(write_file(dir / "data" / "helper.log", "new"));
  EXPECT_TRUE(
      folder->rename_entry("helper.log", "helper.log.untrusted").error().is_os(os_error::kAlreadyExists));
  EXPECT_EQ(*read_file_bounded(dir / "data" / "helper.log.untrusted", 10), "log") << "never replaced";

  ASSERT_TRUE(folder->remove_regular_file("helper.log.untrusted"));
  EXPECT_FALSE(path_exists(dir / "data" / "helper.log.untrusted"));
  // A folder is refused here even though it is empty; folders go through remove_empty_folder
  // instead.
  EXPECT_TRUE(folder->remove_regular_file("sub").error().is_os(os_error::kAccessDenied));
  EXPECT_TRUE(path_exists(dir / "data" / "sub"));
  EXPECT_TRUE(folder->remove_regular_file("missing").error().is_os(os_error::kFileNotFound));

  // Entry names are single components.
  for (const char* name : {"", ".", "..", "sub/x"}) {
    EXPECT_TRUE(folder->entry_metadata(name).error().is_os(os_error::kInvalidParameter)) << name;
  }
  // helper.log exists again with the content "new", so without the fault this removal would
  // succeed. The injected code must reach the caller unchanged. The fault lasts until the end of
  // the scope, which is why this step comes last.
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

  // The limit is inclusive: the 10-byte file is read with a limit of 10 and refused with 9. Too
  // large a file is an error, not a shortened result.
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
  // The last two rows are refused for the form of the name, not for what is on disk: folder/file
  // does not exist, yet the expected code is kInvalidParameter and not kFileNotFound.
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
  // Both folders get the same file names, and each file holds the name of its folder, so the bytes
  // show which folder the handle reached. The one opened as data is now called moved.
  for (const char* where : {"data", "moved"}) {
    ASSERT_TRUE(write_file(dir / where / "identity", where));
    ASSERT_TRUE(write_file(dir / where / "stale", where));
  }
  EXPECT_EQ(folder->read_regular_file("identity", 64).value().bytes, "moved");
  ASSERT_TRUE(folder->remove_regular_file("stale"));
  EXPECT_FALSE(path_exists(dir / "moved" / "stale"));
  // The file of the same name at the old path must survive the removal, which shows that the name
  // was not looked up through the path again.
  EXPECT_EQ(*read_file_bounded(dir / "data" / "stale", 10), "data");
}

TEST(FolderHandleTest, RefusesPathsThatAreNotPlainFolders) {
  TempFolder dir;
  ASSERT_TRUE(write_file(dir / "file", "x"));
  EXPECT_TRUE(FolderHandle::open_no_follow("relative/folder").error().is_os(os_error::kInvalidParameter));
  // The path is refused for containing "..", before it matters that neither a nor b exists;
  // otherwise a kPathNotFound would be expected, as in the next check.
  EXPECT_TRUE(
      FolderHandle::open_no_follow(dir / "a" / ".." / "b").error().is_os(os_error::kInvalidParameter));
  EXPECT_TRUE(FolderHandle::open_no_follow(dir / "missing" / "x").error().is_os(os_error::kPathNotFound));
  // A regular file in the middle of the path gives kDirectoryName, which tells it apart from a
  // missing component.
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
  // Reading and removing refuse a link with different codes: kCantAccessFile for the read,
  // kAccessDenied for the removal. The rename below is allowed because it moves the link itself
  // and does not touch its target.
  EXPECT_TRUE(folder->read_regular_file("helper.log", 64).error().is_os(os_error::kCantAccessFile));
  EXPECT_TRUE(folder->remove_regular_file("helper.log").error().is_os(os_error::kAccessDenied));
  ASSERT_TRUE(folder->rename_entry("helper.log", "helper.log.untrusted"));
  EXPECT_EQ(link_metadata(dir / "real" / "data" / "helper.log.untrusted")->type, FileType::symlink);
  EXPECT_EQ(*read_file_bounded(dir / "victim", 10), "keep");

  // Nor is a link put in the place of the open folder later.
  ASSERT_TRUE(write_file(dir / "real" / "data" / "identity", "own"));
  // The opened folder moves to real/moved and a link to elsewhere takes its old name. The open
  // handle must still read "own" and not "other", while a fresh open of the same path is refused
  // because of the link.
  ASSERT_TRUE(rename_file(dir / "real" / "data", dir / "real" / "moved"));
  ASSERT_TRUE(create_dir(dir / "elsewhere"));
  ASSERT_TRUE(write_file(dir / "elsewhere" / "identity", "other"));
  ASSERT_TRUE(testing::make_symlink(dir / "elsewhere", dir / "real" / "data"));
  EXPECT_EQ(folder->read_regular_file("identity", 64).value().bytes, "own");
  EXPECT_TRUE(FolderHandle::open_no_follow(dir / "real" / "data").error().is_os(os_error::kCantAccessFile));
}

// A tree is walked one checked folder at a time and removed bottom up; every folder is closed
// before its removal (on Windows a folder goes when its last handle closes).
TEST(FolderHandleTest, OpensFoldersWithinAndRemovesThemOnlyWhenEmpty) {
  TempFolder dir;
  ASSERT_TRUE(create_dir_all(dir / "data" / "bin"));
  ASSERT_TRUE(create_dir(dir / "data" / "empty"));
  ASSERT_TRUE(write_file(dir / "data" / "bin" / "helper.exe", "exe"));
  ASSERT_TRUE(write_file(dir / "data" / "helper.log", "log"));
  {
    auto data = FolderHandle::open_no_follow(dir / "data");
    ASSERT_TRUE(data.ok()) << data.error().message();
    auto owner = data->owner_id();
    ASSERT_TRUE(owner.ok()) << owner.error().message();
    // The owner read through the handle has to match the one found by path; it is compared with
    // the owner of bin further down.
    EXPECT_EQ(*owner, path_owner_id(dir / "data").value());

    const struct {
      const char* name;
      int open_code;  // 0: opens
      int remove_code;
    } refused[] = {{"helper.log", os_error::kDirectoryName, os_error::kAccessDenied},
                   {"missing", os_error::kPathNotFound, os_error::kFileNotFound},
                   {"bin", 0, os_error::kDirNotEmpty},
                   {"..", os_error::kInvalidParameter, os_error::kInvalidParameter},
                   {"bin/x", os_error::kInvalidParameter, os_error::kInvalidParameter}};
    for (const auto& entry : refused) {
      // bin can be opened, so only its removal is tried here; it fails because helper.exe is still
      // inside. For a missing entry the two calls differ: opening gives kPathNotFound, removing
      // gives kFileNotFound.
      if (entry.open_code != 0) {
        auto opened = data->open_folder(entry.name);
        ASSERT_FALSE(opened.ok()) << entry.name;
        EXPECT_EQ(opened.error().os_code(), entry.open_code)
            << entry.name << ": " << opened.error().message();
      }
      Status removed = data->remove_empty_folder(entry.name);
      ASSERT_FALSE(removed.ok()) << entry.name;
      EXPECT_EQ(removed.error().os_code(), entry.remove_code)
          << entry.name << ": " << removed.error().message();
    }
    // The refused calls above must have left both files as they were.
    EXPECT_EQ(*read_file_bounded(dir / "data" / "helper.log", 10), "log");
    EXPECT_EQ(*read_file_bounded(dir / "data" / "bin" / "helper.exe", 10), "exe");
    ASSERT_TRUE(data->remove_empty_folder("empty"));
    EXPECT_FALSE(path_exists(dir / "data" / "empty"));

    {
      auto bin = data->open_folder("bin");
      ASSERT_TRUE(bin.ok()) << bin.error().message();
      EXPECT_EQ(bin->path(), dir / "data" / "bin");
      EXPECT_EQ(bin->owner_id().value(), *owner);
      EXPECT_EQ(bin->read_regular_file("helper.exe", 16).value().bytes, "exe");
      ASSERT_TRUE(bin->remove_regular_file("helper.exe"));
    }
    // bin is empty now and its handle went with the inner scope, so it can be removed. helper.log
    // has to go too, or the removal of data through its parent would fail with kDirNotEmpty.
    ASSERT_TRUE(data->remove_empty_folder("bin"));
    ASSERT_TRUE(data->remove_regular_file("helper.log"));
  }
  auto parent = FolderHandle::open_no_follow(dir.path());
  ASSERT_TRUE(parent.ok()) << parent.error().message();
  ASSERT_TRUE(parent->remove_empty_folder("data"));
  EXPECT_FALSE(path_exists(dir / "data"));

  // No folder called gone exists, so without the fault the code would be kFileNotFound, as for
  // "missing" above. Getting 32 shows that the fault is what answers.
  ScopedFileFault fault({.op = FileOp::remove_directory, .path_contains = "gone", .os_code = 32});
  EXPECT_TRUE(parent->remove_empty_folder("gone").error().is_os(32));
}

// A link in the place of a folder within is neither opened nor removed, and what it leads to
// stays as it was (an empty folder too).
TEST(FolderHandleTest, NeverOpensOrRemovesALinkInThePlaceOfAFolderWithin) {
  CORVANE_SKIP_UNDER_WINE(testing::kNoLinksUnderWine);
  TempFolder dir;
  ASSERT_TRUE(create_dir_all(dir / "data"));
  ASSERT_TRUE(create_dir_all(dir / "victim" / "full"));
  ASSERT_TRUE(create_dir_all(dir / "victim" / "empty"));
  ASSERT_TRUE(write_file(dir / "victim" / "full" / "helper.exe", "keep"));
  ASSERT_TRUE(write_file(dir / "victim" / "file", "keep"));
  ASSERT_TRUE(testing::make_symlink(dir / "victim" / "full", dir / "data" / "bin"));
  // The empty target matters: a removal that followed the link would succeed here, whereas the
  // full folder behind bin would be kept by kDirNotEmpty anyway.
  ASSERT_TRUE(testing::make_symlink(dir / "victim" / "empty", dir / "data" / "tunnel-identity"));
  ASSERT_TRUE(testing::make_symlink(dir / "victim" / "file", dir / "data" / "file-link"));
  auto data = FolderHandle::open_no_follow(dir / "data");
  ASSERT_TRUE(data.ok()) << data.error().message();
  for (const char* name : {"bin", "tunnel-identity", "file-link"}) {
    EXPECT_TRUE(data->open_folder(name).error().is_os(os_error::kCantAccessFile)) << name;
    EXPECT_TRUE(data->remove_empty_folder(name).error().is_os(os_error::kAccessDenied)) << name;
    // link_metadata describes the link itself, so this shows that it is still in place after both
    // refused calls.
    EXPECT_EQ(link_metadata(dir / "data" / name)->type, FileType::symlink) << name;
  }
  EXPECT_EQ(*read_file_bounded(dir / "victim" / "full" / "helper.exe", 10), "keep");
  EXPECT_EQ(*read_file_bounded(dir / "victim" / "file", 10), "keep");
  EXPECT_EQ(link_metadata(dir / "victim" / "empty")->type, FileType::directory);
}

#ifndef _WIN32
// Linux only (chown; wine keeps no owner): the owner is that of the folder that was opened, not
// of what its path leads to now.
TEST(FolderHandleTest, TheOwnerIsTheOpenFoldersOwn) {
  TempFolder dir;
  ASSERT_TRUE(create_dir_all(dir / "data" / "bin"));
  auto data = FolderHandle::open_no_follow(dir / "data");
  ASSERT_TRUE(data.ok()) << data.error().message();
  auto bin = data->open_folder("bin");
  ASSERT_TRUE(bin.ok()) << bin.error().message();
  // Giving a folder to another user takes root rights on Linux, so the test has to run with them.
  // The handle was opened before the change and must report the new owner, not one remembered from
  // the opening.
  ASSERT_EQ(::chown((dir / "data" / "bin").c_str(), 65534, 65534), 0);
  EXPECT_EQ(bin->owner_id().value(), 65534u);
  ASSERT_TRUE(rename_file(dir / "data", dir / "moved"));
  ASSERT_TRUE(create_dir(dir / "data"));
  // Only the moved folder changes owner. The new data folder still belongs to the current user, so
  // the two checks below tell the handle's folder from the one its path now names.
  ASSERT_EQ(::chown((dir / "moved").c_str(), 65534, 65534), 0);
  EXPECT_EQ(data->owner_id().value(), 65534u);
  EXPECT_EQ(path_owner_id(dir / "data").value(), current_user_id());
}
#endif

TEST(FolderHandleTest, SameFileTellsNamesOfOneFileFromCopies) {
  TempFolder dir;
  ASSERT_TRUE(write_file(dir / "file", "x"));
  ASSERT_TRUE(write_file(dir / "copy", "x"));
  ASSERT_TRUE(platform::create_hard_link(dir / "file", dir / "hard"));
  EXPECT_TRUE(same_file(dir / "file", dir / "hard").value());
  // The copy holds the same byte as the file and still counts as different: identity decides, not
  // content. When one side is missing the result is an error and not false.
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
  // Unlike the folder handle, same_file looks through a symbolic link to the file behind it.
  EXPECT_TRUE(same_file(dir / "soft", dir / "file").value());
}

}  // namespace
}  // namespace corvane::platform
