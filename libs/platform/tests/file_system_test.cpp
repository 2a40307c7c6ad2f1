#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/file_faults.h"
#include "platform/os_error.h"
#include "platform/testing/recorded_retry_waits.h"
#include "platform/testing/temp_folder.h"

namespace corvane::platform {
namespace {

using testing::TempFolder;
using namespace std::chrono_literals;

TEST(OsErrorTest, RendersWindowsNumberingAndMapsErrno) {
  EXPECT_EQ(make_os_error(5).message(), "Access is denied. (os error 5)");
  EXPECT_EQ(make_os_error(32).message(),
            "The process cannot access the file because it is being used by another process. (os error 32)");
  EXPECT_EQ(os_error_from_errno(ENOENT).os_code(), 2);
  EXPECT_EQ(os_error_from_errno(EACCES).os_code(), 5);
  EXPECT_EQ(os_error_from_errno(ENOTEMPTY).os_code(), 145);
  EXPECT_EQ(os_error_from_errno(EEXIST).os_code(), 183);
  // A host error without a Windows counterpart keeps its own number and text.
  EXPECT_EQ(os_error_from_errno(ECONNREFUSED).os_code(), ECONNREFUSED);
}

TEST(FileSystemTest, BoundedReadAcceptsTheLimitAndRefusesOneMore) {
  TempFolder dir;
  constexpr std::uint64_t kLimit = 1048576;
  ASSERT_TRUE(write_file(dir / "exact", std::string(kLimit, 'a')));
  ASSERT_TRUE(write_file(dir / "over", std::string(kLimit + 1, 'a')));
  auto exact = read_file_bounded(dir / "exact", kLimit);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), kLimit);
  auto over = read_file_bounded(dir / "over", kLimit);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "file exceeds 1048576 bytes");
}

TEST(FileSystemTest, BoundedReadRefusesFoldersLinksAndReportsMissingFiles) {
  TempFolder dir;
  ASSERT_TRUE(create_dir(dir / "folder"));
  ASSERT_TRUE(write_file(dir / "real", "x"));
  std::filesystem::create_symlink(dir / "real", dir / "link");
  EXPECT_EQ(read_file_bounded(dir / "folder", 10).error().message(), "not a regular file");
  EXPECT_EQ(read_file_bounded(dir / "link", 10).error().message(), "not a regular file");
  EXPECT_TRUE(read_file_bounded(dir / "missing", 10).error().is_os(2));
  EXPECT_EQ(*read_file_bounded(dir / "real", 10), "x");
}

TEST(FileSystemTest, CreateNewRefusesExistingFilesAndLinks) {
  TempFolder dir;
  ASSERT_TRUE(write_file(dir / "target", "old"));
  std::filesystem::create_symlink(dir / "target", dir / "link");
  EXPECT_TRUE(File::open(dir / "target", OpenOptions::for_create_new()).error().is_os(80));
  EXPECT_FALSE(File::open(dir / "link", OpenOptions::for_create_new()).ok());
  EXPECT_EQ(*read_file_bounded(dir / "target", 10), "old");
}

TEST(FileSystemTest, AtomicReplaceWritesWholeFileAndLeavesNoTemporary) {
  TempFolder dir;
  ASSERT_TRUE(write_file(dir / "state.json", "old"));
  ASSERT_TRUE(replace_file_atomically(dir / "state.json", "new content", {.mode = 0600}));
  EXPECT_EQ(*read_file_bounded(dir / "state.json", 100), "new content");
  EXPECT_EQ(file_metadata(dir / "state.json")->mode, 0600u);
  auto entries = list_directory(dir.path());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "state.json");
}

TEST(FileSystemTest, AtomicTempNameHoldsNamePidAndUuid) {
  const std::string name = atomic_temp_name("/x/y/app_settings.json");
  const std::string prefix = ".app_settings.json." + std::to_string(::getpid()) + ".";
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  const std::string uuid = name.substr(prefix.size(), 36);
  EXPECT_EQ(name.substr(prefix.size() + 36), ".partial");
  EXPECT_EQ(uuid[8], '-');
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(atomic_temp_name("/x/a"), atomic_temp_name("/x/a"));
}

TEST(FileSystemTest, AtomicReplaceRetriesTheRenameOnTheScheduleAndKeepsOldFileWhenItLasts) {
  TempFolder dir;
  ASSERT_TRUE(write_file(dir / "target", "old"));
  testing::RecordedRetryWaits recorded;
  auto& waits = recorded.waits;
  const AtomicWriteOptions options{.replace_retry = {{25ms, 50ms, 100ms}, {32}}};

  {
    ScopedFileFault fault({.op = FileOp::rename, .path_contains = "target", .os_code = 32, .times = 2});
    EXPECT_TRUE(replace_file_atomically(dir / "target", "new", options));
    EXPECT_EQ(fault.hits(), 2);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{25ms, 50ms}));
  EXPECT_EQ(*read_file_bounded(dir / "target", 10), "new");

  waits.clear();
  {
    ScopedFileFault fault({.op = FileOp::rename, .path_contains = "target", .os_code = 32});
    AtomicWriteStage stage{};
    auto status = replace_file_atomically(dir / "target", "newer", options, &stage);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().is_os(32));
    EXPECT_EQ(stage, AtomicWriteStage::replace);
    EXPECT_EQ(fault.hits(), 4);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{25ms, 50ms, 100ms}));
  EXPECT_EQ(*read_file_bounded(dir / "target", 10), "new");
  EXPECT_EQ(list_directory(dir.path())->size(), 1u);  // the temporary file is gone

  // An error outside the schedule's list is final at once.
  waits.clear();
  {
    ScopedFileFault fault({.op = FileOp::rename, .path_contains = "target", .os_code = 5});
    EXPECT_TRUE(replace_file_atomically(dir / "target", "x", options).error().is_os(5));
    EXPECT_EQ(fault.hits(), 1);
  }
  EXPECT_TRUE(waits.empty());
}

TEST(FileSystemTest, AtomicReplaceWithoutFileNameFails) {
  auto status = replace_file_atomically("/tmp/", "x");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "file name is missing");
}

TEST(FileSystemTest, FaultsMatchOperationPathAndCount) {
  TempFolder dir;
  ASSERT_TRUE(write_file(dir / "a.log", "1"));
  ASSERT_TRUE(write_file(dir / "b.log", "2"));
  ScopedFileFault fault({.op = FileOp::remove, .path_contains = "a.log", .os_code = 33, .times = 1});
  EXPECT_TRUE(remove_file(dir / "b.log"));
  EXPECT_TRUE(remove_file(dir / "a.log").error().is_os(33));
  EXPECT_TRUE(remove_file(dir / "a.log"));
  EXPECT_TRUE(remove_file(dir / "a.log").error().is_os(2));
  EXPECT_EQ(fault.hits(), 1);
}

TEST(FileSystemTest, FoldersCreateListAndRemove) {
  TempFolder dir;
  ASSERT_TRUE(create_dir_all(dir / "a" / "b" / "c", 0700));
  EXPECT_TRUE(create_dir_all(dir / "a" / "b"));
  EXPECT_TRUE(create_dir(dir / "a").error().is_os(183));
  ASSERT_TRUE(write_file(dir / "a" / "f", "x"));
  ASSERT_TRUE(write_file(dir / "outside", "keep"));
  std::filesystem::create_symlink(dir / "outside", dir / "a" / "b" / "link");
  auto entries = list_directory(dir / "a");
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "b");
  EXPECT_EQ((*entries)[0].type, FileType::directory);
  EXPECT_EQ((*entries)[1].type, FileType::regular);
  EXPECT_TRUE(remove_directory(dir / "a").error().is_os(145));
  EXPECT_TRUE(remove_file(dir / "a").error().is_os(5));
  ASSERT_TRUE(remove_tree(dir / "a"));
  EXPECT_FALSE(path_exists(dir / "a"));
  EXPECT_TRUE(path_exists(dir / "outside"));
  EXPECT_TRUE(remove_tree(dir / "a"));
  ASSERT_TRUE(set_permissions(dir / "outside", 0600));
  EXPECT_EQ(file_metadata(dir / "outside")->mode, 0600u);
}

TEST(FileSystemTest, AppendAddsToTheEnd) {
  TempFolder dir;
  ASSERT_TRUE(append_file(dir / "log", "one\n"));
  ASSERT_TRUE(append_file(dir / "log", "two\n"));
  EXPECT_EQ(*read_file_prefix(dir / "log", 100), "one\ntwo\n");
  EXPECT_EQ(*read_file_prefix(dir / "log", 3), "one");
}

}  // namespace
}  // namespace corvane::platform
