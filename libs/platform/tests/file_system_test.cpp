/*
 * Runs the file functions against real files in a temporary folder and checks both the result and
 * what is left on disk. Many tests follow one pattern: set up files, make one call, then read
 * contents and count folder entries, so a stray temporary file is noticed. Errors that are hard to
 * cause for real come from scoped file faults, chosen by operation, path text and count, which
 * stay active until their scope ends. Error numbers are compared without regard to the system, so
 * the functions must report the same number everywhere.
 */
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/canonical_path.h"
#include "platform/file_faults.h"
#include "platform/os_error.h"
#include "platform/path_text.h"
#include "platform/testing/recorded_retry_waits.h"
#include "platform/testing/symlink.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wine.h"

namespace corvane::platform {
namespace {

using testing::TempFolder;
using namespace std::chrono_literals;

TEST(FileSystemTest, BoundedReadAcceptsTheLimitAndRefusesOneMore) {
  TempFolder dir;
  constexpr std::uint64_t kLimit = 1048576;
  ASSERT_TRUE(write_file(dir / "exact", std::string(kLimit, 'a')));
  // One byte above the limit must fail as a whole; a cut-off result would look like a valid file.
  ASSERT_TRUE(write_file(dir / "over", std::string(kLimit + 1, 'a')));
  auto exact = read_file_bounded(dir / "exact", kLimit);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), kLimit);
  auto over = read_file_bounded(dir / "over", kLimit);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "file exceeds 1048576 bytes");
}

TEST(FileSystemTest, BoundedReadRefusesFoldersAndReportsMissingFiles) {
  TempFolder dir;
  ASSERT_TRUE(create_dir(dir / "folder"));
  ASSERT_TRUE(write_file(dir / "real", "x"));
  EXPECT_EQ(read_file_bounded(dir / "folder", 10).error().message(), "not a regular file");
  EXPECT_TRUE(read_file_bounded(dir / "missing", 10).error().is_os(2));
  EXPECT_EQ(*read_file_bounded(dir / "real", 10), "x");
}

// Creating a new file must fail when the name is taken, and must do so before the old content is
// touched.
TEST(FileSystemTest, CreateNewRefusesExistingFiles) {
  TempFolder dir;
  ASSERT_TRUE(write_file(dir / "target", "old"));
  EXPECT_TRUE(File::open(dir / "target", OpenOptions::for_create_new()).error().is_os(80));
  EXPECT_EQ(*read_file_bounded(dir / "target", 10), "old");
}

// Reads, opens without following, listings and removals see a link as a link and never act on
// what it points to.
TEST(FileSystemTest, LinksAreNeverFollowedWhereTheInterfaceSaysSo) {
  CORVANE_SKIP_UNDER_WINE(testing::kNoLinksUnderWine);
  TempFolder dir;
  ASSERT_TRUE(write_file(dir / "real", "keep"));
  ASSERT_TRUE(create_dir(dir / "folder"));
  ASSERT_TRUE(write_file(dir / "folder" / "inside", "keep"));
  ASSERT_TRUE(create_dir(dir / "tree"));
  ASSERT_TRUE(testing::make_symlink(dir / "real", dir / "tree" / "file-link"));
  ASSERT_TRUE(testing::make_symlink(dir / "folder", dir / "tree" / "folder-link"));
  const Path file_link = dir / "tree" / "file-link";

  EXPECT_EQ(read_file_bounded(file_link, 10).error().message(), "not a regular file");
  // The link itself occupies the name, so creating a new file there is refused and "real" is not
  // opened through it.
  EXPECT_TRUE(File::open(file_link, OpenOptions::for_create_new()).error().is_os(80));
  OpenOptions no_follow = OpenOptions::for_read();
  no_follow.follow_links = false;
  EXPECT_TRUE(File::open(file_link, no_follow).error().is_os(os_error::kCantAccessFile));
  EXPECT_EQ(*read_file_prefix(file_link, 10), "keep") << "followed when the caller allows it";
  // The two metadata calls differ only here: link_metadata describes the link, file_metadata what
  // it points to.
  EXPECT_EQ(link_metadata(file_link)->type, FileType::symlink);
  EXPECT_EQ(file_metadata(file_link)->type, FileType::regular);

  auto entries = list_directory(dir / "tree");
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].type, FileType::symlink);
  EXPECT_EQ((*entries)[1].type, FileType::symlink);

  ASSERT_TRUE(remove_file(dir / "tree" / "folder-link")) << "a link to a folder is removed as a link";
  // Put back so that remove_tree meets a link to a folder and must remove it without descending
  // into it.
  ASSERT_TRUE(testing::make_symlink(dir / "folder", dir / "tree" / "folder-link"));
  ASSERT_TRUE(remove_tree(dir / "tree"));
  EXPECT_FALSE(path_exists(dir / "tree"));
  // Both targets lie outside the removed tree; losing either would mean that a link was followed.
  EXPECT_EQ(*read_file_bounded(dir / "real", 10), "keep");
  EXPECT_EQ(*read_file_bounded(dir / "folder" / "inside", 10), "keep");
}

TEST(FileSystemTest, AtomicReplaceWritesWholeFileAndLeavesNoTemporary) {
  TempFolder dir;
  ASSERT_TRUE(write_file(dir / "state.json", "old"));
  ASSERT_TRUE(replace_file_atomically(dir / "state.json", "new content"));
  EXPECT_EQ(*read_file_bounded(dir / "state.json", 100), "new content");
  auto entries = list_directory(dir.path());
  ASSERT_TRUE(entries.ok());
  // Exactly one entry proves that the temporary file was renamed onto the target and not left
  // beside it.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "state.json");
}

// A folder named with a separator at its end is the same folder, also in the extended-length
// form that canonical_path gives on Windows.
TEST(FileSystemTest, AFolderNamedWithASeparatorAtItsEndIsTheFolder) {
  TempFolder dir;
  ASSERT_TRUE(create_dir(dir / "data"));
  ASSERT_TRUE(write_file(dir / "data" / "state.json", "x"));
  ASSERT_TRUE(create_dir(dir / "data" / "logs"));
  const Path canonical = canonical_path(dir / "data").value();
  // Joining an empty name adds the system's own separator, while the second form adds '/' by hand;
  // on Windows these are different characters.
  const std::vector<Path> forms = {dir / "data" / "", Path((dir / "data").native() + Path::value_type('/')),
                                   canonical / ""};
  for (const Path& folder : forms) {
    SCOPED_TRACE(path_text(folder));
    auto entries = list_directory(folder);
    ASSERT_TRUE(entries.ok()) << entries.error().message();
    // The checks below go by index, so they rely on the listing being in name order: "logs" before
    // "state.json".
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].name, "logs");
    EXPECT_EQ((*entries)[0].type, FileType::directory);
    EXPECT_EQ((*entries)[1].name, "state.json");
  }
  ASSERT_TRUE(remove_tree(canonical / "")) << "removed by the same name";
  EXPECT_FALSE(path_exists(dir / "data"));
}

// A file held open for reading can still be renamed and deleted, as a log is rotated while a
// follower reads it (Windows: every open shares reading, writing and deletion).
TEST(FileSystemTest, AnOpenReaderDoesNotBlockRenameOrDelete) {
  TempFolder dir;
  ASSERT_TRUE(write_file(dir / "helper.log", "old"));
  auto reader = File::open(dir / "helper.log", OpenOptions::for_read());
  ASSERT_TRUE(reader.ok());
  // From here the reader's file has another name, a new file takes the old one, and the renamed
  // file is deleted, all while the reader stays open.
  ASSERT_TRUE(rename_file(dir / "helper.log", dir / "helper.log.1"));
  ASSERT_TRUE(write_file(dir / "helper.log", "new"));
  ASSERT_TRUE(remove_file(dir / "helper.log.1"));
  char buffer[8];
  EXPECT_EQ(std::string(buffer, reader->read(buffer).value()), "old")
      << "the reader keeps the file it opened";
  EXPECT_EQ(*read_file_bounded(dir / "helper.log", 10), "new");
}

// A rewrite that keeps the target's access rules neither widens nor narrows them; without a
// target the new file gets the given mode.
TEST(FileSystemTest, AtomicReplaceCanKeepTheTargetsAccessRules) {
  const AtomicWriteOptions keep{.mode = 0600, .keep_target_access = true};
  // One row per mode, gathered in the loop and compared at the end, so that the content checks
  // still run under wine, where the comparison of modes is skipped.
  struct Seen {
    std::uint32_t original, target, rewritten, copied;
  };
  std::vector<Seen> seen;
  // 0604 is the odd one: others may read but the group may not, so a rewrite that treats the two
  // alike would show where the system keeps them apart.
  for (const std::uint32_t original : {0600u, 0640u, 0644u, 0604u}) {
    SCOPED_TRACE(original);
    TempFolder dir;
    ASSERT_TRUE(write_file(dir / "config.json", "old"));
    ASSERT_TRUE(set_permissions(dir / "config.json", original));
    // As the system keeps them (Windows has one class for group and others).
    const std::uint32_t target = file_metadata(dir / "config.json")->mode;
    ASSERT_TRUE(replace_file_atomically(dir / "config.json", "new", keep));
    EXPECT_EQ(*read_file_bounded(dir / "config.json", 10), "new");
    // Starts out private, so for the wider modes an equal mode later can only come from
    // copy_access_rules.
    File copy = File::open(dir / "copy", OpenOptions::for_create_new(0600)).value();
    ASSERT_TRUE(copy_access_rules(dir / "config.json", copy));
    seen.push_back(
        {original, target, file_metadata(dir / "config.json")->mode, file_metadata(dir / "copy")->mode});
  }
  TempFolder dir;
  ASSERT_TRUE(replace_file_atomically(dir / "new.json", "new", keep));
  EXPECT_EQ(file_metadata(dir / "new.json")->mode & 0777, 0600u) << "no target: the given mode";

  CORVANE_SKIP_UNDER_WINE("wine does not apply access-control lists set on an existing file");
  for (const Seen& one : seen) {
    SCOPED_TRACE(one.original);
    // 077 selects the bits of group and others: 0640 & 077 is 040, so not private, while 0600 &
    // 077 is 0. This holds even where the system cannot store the exact mode.
    ASSERT_EQ((one.target & 077) == 0, (one.original & 077) == 0) << "private or not, as set";
    EXPECT_EQ(one.rewritten, one.target);
    EXPECT_EQ(one.copied, one.target);
  }
}

// Flushing is what makes the rewrite durable: the new file reaches the disk before it replaces
// the target, so a failed flush leaves the target as it was. Without flush nothing is flushed.
TEST(FileSystemTest, AtomicReplaceFlushesTheNewFileBeforeTheReplaceOnlyWhenAsked) {
  TempFolder dir;
  ASSERT_TRUE(write_file(dir / "state.json", "old"));
  {
    // The dots on both sides match the temporary name, such as .state.json.<pid>.<uuid>.partial,
    // but not the target state.json itself.
    ScopedFileFault failing_flush({.op = FileOp::flush, .path_contains = ".state.json.", .os_code = 1117});
    // Starts at a different stage than the one expected, so the check fails if the call never sets
    // it.
    AtomicWriteStage stage = AtomicWriteStage::name;
    const auto failed = replace_file_atomically(dir / "state.json", "new", {}, &stage);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is_os(1117));
    EXPECT_EQ(stage, AtomicWriteStage::flush_temp);
    EXPECT_EQ(failing_flush.hits(), 1);
    EXPECT_EQ(*read_file_bounded(dir / "state.json", 10), "old");
    EXPECT_EQ(list_directory(dir.path())->size(), 1u) << "the temporary file is gone";
  }
  // Without a path this matches a flush of any file, so zero hits means that nothing at all was
  // flushed.
  ScopedFileFault any_flush({.op = FileOp::flush, .os_code = 1117});
  ASSERT_TRUE(replace_file_atomically(dir / "state.json", "new", {.flush = false}));
  EXPECT_EQ(any_flush.hits(), 0);
  EXPECT_EQ(*read_file_bounded(dir / "state.json", 10), "new");
}

// A rewrite that keeps the target's access rules writes the new content, or, when the rules
// cannot be carried over, leaves the target as it was.
TEST(FileSystemTest, AKeptAccessRewriteWritesOrLeavesTheTargetAsItWas) {
  const AtomicWriteOptions keep{.mode = 0600, .keep_target_access = true};
  TempFolder dir;
  ASSERT_TRUE(write_file(dir / "new.json", "old"));
  ASSERT_TRUE(replace_file_atomically(dir / "new.json", "new", keep));
  EXPECT_EQ(*read_file_bounded(dir / "new.json", 10), "new");
  File copy = File::open(dir / "copy", OpenOptions::for_create_new(0600)).value();
  EXPECT_TRUE(copy_access_rules(dir / "new.json", copy));
  EXPECT_TRUE(copy_access_rules(dir / "missing", copy).error().is_os(os_error::kFileNotFound));

  // Only the temporary file matches, so the failure comes while its access rules are being set,
  // before anything replaces the target. This counts as the create_temp stage.
  ScopedFileFault refused({.op = FileOp::set_permissions, .path_contains = ".new.json.", .os_code = 5});
  AtomicWriteStage stage = AtomicWriteStage::name;
  EXPECT_FALSE(replace_file_atomically(dir / "new.json", "other", keep, &stage));
  EXPECT_EQ(stage, AtomicWriteStage::create_temp);
  EXPECT_EQ(refused.hits(), 1);
  EXPECT_EQ(*read_file_bounded(dir / "new.json", 10), "new");
  // The two entries are new.json and the copy made above.
  EXPECT_EQ(list_directory(dir.path())->size(), 2u) << "no temporary file left";
}

// Takes the name apart from left to right: a dot, the target's file name and a dot, then digits up
// to the next dot, then 36 characters of UUID, then the ending. The folder part of the path does
// not appear in the name.
TEST(FileSystemTest, AtomicTempNameHoldsNamePidAndUuid) {
  const std::string name = atomic_temp_name("/x/y/app_settings.json");
  const std::string prefix = ".app_settings.json.";
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  const std::size_t pid_end = name.find('.', prefix.size());
  ASSERT_NE(pid_end, std::string::npos);
  const std::string pid = name.substr(prefix.size(), pid_end - prefix.size());
  EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << name;
  const std::string uuid = name.substr(pid_end + 1, 36);
  // Compares everything after the UUID, so nothing may follow the ending either.
  EXPECT_EQ(name.substr(pid_end + 1 + 36), ".partial");
  EXPECT_EQ(uuid[8], '-');
  // In a UUID's text form this position holds the version, 4 for a random one.
  EXPECT_EQ(uuid[14], '4');
  const std::string other = atomic_temp_name("/x/y/app_settings.json");
  // Both names agree up to the dot after the process id, so only the UUID keeps two writes by one
  // process apart.
  EXPECT_EQ(other.substr(0, pid_end + 1), name.substr(0, pid_end + 1)) << "one writer, one process id";
  EXPECT_NE(other, name);
}

TEST(FileSystemTest, AtomicReplaceRetriesTheRenameOnTheScheduleAndKeepsOldFileWhenItLasts) {
  TempFolder dir;
  ASSERT_TRUE(write_file(dir / "target", "old"));
  // Collects the waits that the retries ask for, so the schedule can be compared exactly and not
  // by measuring time.
  testing::RecordedRetryWaits recorded;
  auto& waits = recorded.waits;
  // The first list holds the waits between attempts, the second the error codes worth another
  // attempt.
  const AtomicWriteOptions options{.replace_retry = {{25ms, 50ms, 100ms}, {32}}};

  {
    // The first two renames fail and the third succeeds: two hits, with waits of 25 and 50 ms
    // between the attempts.
    ScopedFileFault fault({.op = FileOp::rename, .path_contains = "target", .os_code = 32, .times = 2});
    EXPECT_TRUE(replace_file_atomically(dir / "target", "new", options));
    EXPECT_EQ(fault.hits(), 2);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{25ms, 50ms}));
  EXPECT_EQ(*read_file_bounded(dir / "target", 10), "new");

  waits.clear();
  {
    // With no count given the fault lasts, so the first attempt and all three retries fail: four
    // hits, three waits. The target keeps "new" from the step before.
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
    // Code 5 is not in the retry list, so there is one attempt and no wait.
    ScopedFileFault fault({.op = FileOp::rename, .path_contains = "target", .os_code = 5});
    EXPECT_TRUE(replace_file_atomically(dir / "target", "x", options).error().is_os(5));
    EXPECT_EQ(fault.hits(), 1);
  }
  EXPECT_TRUE(waits.empty());
}

TEST(FileSystemTest, AtomicReplaceWithoutFileNameFails) {
  // A path that ends in a separator has an empty file name, so there is nothing to replace. The
  // call must fail before it writes anything to the folder.
  auto status = replace_file_atomically("/tmp/", "x");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "file name is missing");
}

TEST(FileSystemTest, FaultsMatchOperationPathAndCount) {
  TempFolder dir;
  ASSERT_TRUE(write_file(dir / "a.log", "1"));
  ASSERT_TRUE(write_file(dir / "b.log", "2"));
  // b.log does not match and is removed normally. The first removal of a.log uses up the single
  // fault and leaves the file, the second removes it, and the third finds it missing. Only the
  // faulted call counts as a hit.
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
  // Folders that already exist are fine for create_dir_all, while create_dir reports them as an
  // error.
  EXPECT_TRUE(create_dir_all(dir / "a" / "b"));
  EXPECT_TRUE(create_dir(dir / "a").error().is_os(183));
  ASSERT_TRUE(write_file(dir / "a" / "f", "x"));
  auto entries = list_directory(dir / "a");
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "b");
  EXPECT_EQ((*entries)[0].type, FileType::directory);
  EXPECT_EQ((*entries)[1].type, FileType::regular);
  // A folder named with a trailing separator is the same folder.
  auto trailing = list_directory(dir / "a" / "");
  ASSERT_TRUE(trailing.ok()) << trailing.error().message();
  EXPECT_EQ(trailing->size(), 2u);
  // Neither call may take more than it names: remove_directory refuses a folder with entries, and
  // remove_file refuses any folder.
  EXPECT_TRUE(remove_directory(dir / "a").error().is_os(145));
  EXPECT_TRUE(remove_file(dir / "a").error().is_os(5));
  ASSERT_TRUE(remove_tree(dir / "a" / ""));
  EXPECT_FALSE(path_exists(dir / "a"));
  // Removing a tree that is already gone succeeds, so cleanup can be repeated.
  EXPECT_TRUE(remove_tree(dir / "a"));
}

// Paths longer than the old 260-character limit of Windows work everywhere.
TEST(FileSystemTest, LongPathsWork) {
  TempFolder dir;
  Path deep = dir.path();
  // Six names of 60 characters, "aaa…" to "fff…", give 360 characters before separators and the
  // temporary folder's own path. Each name alone stays short enough for common file systems.
  for (int i = 0; i < 6; ++i) deep /= std::string(60, static_cast<char>('a' + i));
  ASSERT_GT(deep.native().size(), 300u);
  ASSERT_TRUE(create_dir_all(deep));
  ASSERT_TRUE(replace_file_atomically(deep / "state.json", "deep"));
  EXPECT_EQ(*read_file_bounded(deep / "state.json", 10), "deep");
  EXPECT_EQ(list_directory(deep)->size(), 1u);
  ASSERT_TRUE(rename_file(deep / "state.json", deep / "moved.json"));
  EXPECT_EQ(file_metadata(deep / "moved.json")->size, 4u);
  // Removes from the topmost long folder down, so the removal itself must also cope with the full
  // depth.
  ASSERT_TRUE(remove_tree(dir / std::string(60, 'a')));
  EXPECT_FALSE(path_exists(deep));
}

// Names are UTF-8 at the interface and the system's own beyond it (UTF-16 on Windows).
TEST(FileSystemTest, NamesOutsideAsciiSurviveTheSystem) {
  TempFolder dir;
  // Written as bytes so that the names do not depend on the encoding the compiler assumes for the
  // source.
  const std::string name = "\xe5\xbc\xa0\xe4\xb8\x89 caf\xc3\xa9.json";  // "张三 café.json"
  const std::string folder = "\xe6\x96\x87\xe4\xbb\xb6\xe5\xa4\xb9";     // "文件夹"
  ASSERT_TRUE(replace_file_atomically(dir / name, "x"));
  // The second write must find the file made by the first; a name converted differently would
  // leave two entries.
  ASSERT_TRUE(replace_file_atomically(dir / name, "y"));
  auto entries = list_directory(dir.path());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, name);
  EXPECT_EQ(*read_file_bounded(dir / name, 10), "y");
  ASSERT_TRUE(create_dir(dir / folder));
  // A path built from char8_t text is always read as UTF-8, whereas on Windows plain char text
  // would be read in the system's code page.
  ASSERT_TRUE(rename_file(dir / name, dir / folder / Path(std::u8string(name.begin(), name.end()))));
  ASSERT_TRUE(remove_tree(dir / folder));
  EXPECT_TRUE(list_directory(dir.path())->empty());
}

// The permission bits stand for access rules: private files and folders (0600, 0700) are the
// owner's and the system's alone; others may read what has read bits for them.
TEST(FileSystemTest, PermissionBitsSetAndReadBack) {
  TempFolder dir;
  ASSERT_TRUE(replace_file_atomically(dir / "secret", "s", {.mode = 0600}));
  // The mask keeps the permission bits alone, so other bits in the mode do not matter.
  EXPECT_EQ(file_metadata(dir / "secret")->mode & 0777, 0600u);
  ASSERT_TRUE(write_file(dir / "written", "w", 0600));
  EXPECT_EQ(file_metadata(dir / "written")->mode & 0777, 0600u);
  ASSERT_TRUE(create_dir(dir / "private", 0700));
  EXPECT_EQ(file_metadata(dir / "private")->mode & 0777, 0700u);
  EXPECT_EQ(file_metadata(dir.path())->mode & 0777, 0700u) << "a unique folder is private";

  CORVANE_SKIP_UNDER_WINE("wine does not apply access-control lists set on an existing file");
  ASSERT_TRUE(write_file(dir / "shared", "x"));
  // Goes from wide to private and back, so the rules must be both narrowed and widened on an
  // existing file.
  for (const std::uint32_t mode : {0644u, 0600u, 0644u}) {
    ASSERT_TRUE(set_permissions(dir / "shared", mode));
    EXPECT_EQ(file_metadata(dir / "shared")->mode & 0777, mode);
  }
  ASSERT_TRUE(set_permissions(dir / "private", 0755));
  EXPECT_EQ(file_metadata(dir / "private")->mode & 0777, 0755u);
}

TEST(FileSystemTest, AppendAddsToTheEnd) {
  TempFolder dir;
  // The file does not exist yet, so the first append also has to create it.
  ASSERT_TRUE(append_file(dir / "log", "one\n"));
  ASSERT_TRUE(append_file(dir / "log", "two\n"));
  EXPECT_EQ(*read_file_prefix(dir / "log", 100), "one\ntwo\n");
  // A file longer than the limit is cut to its first 3 bytes here, where read_file_bounded would
  // refuse it.
  EXPECT_EQ(*read_file_prefix(dir / "log", 3), "one");
}

}  // namespace
}  // namespace corvane::platform
