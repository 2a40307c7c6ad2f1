/*
 * Exercises atomic writes, removal with retries, bounded sanitized reads, path helpers and the
 * UTF-8 check, mostly on real files in a temporary folder made for each test. ScopedFileFault
 * makes matching file operations fail with a chosen OS code, and RecordedWaits collects the waits
 * between attempts. Both work by scope, so the inner braces decide which calls see a fault and
 * which waits are counted. Comparing those waits with the expected schedule shows how many
 * attempts were made and which codes are retried at all.
 */
#include "files/file_store.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/utf8_check.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/testing/recorded_retry_waits.h"
#include "platform/testing/temp_folder.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using platform::FileOp;
using platform::ScopedFileFault;
using platform::testing::TempFolder;

using RecordedWaits = platform::testing::RecordedRetryWaits;

// One wait before each retry, doubling each time: five waits mean at most six attempts, and 775 ms
// in total.
const std::vector<std::chrono::milliseconds> kFullSchedule = {25ms, 50ms, 100ms, 200ms, 400ms};

TEST(FileStoreTest, AtomicWriteReplacesTargetAndLeavesNoTemporary) {
  TempFolder dir;
  ASSERT_TRUE(write_file_atomically(dir / "state", "one"));
  // The target exists by now, so this call covers replacing a file, not only creating one.
  ASSERT_TRUE(write_file_atomically(dir / "state", "two"));
  EXPECT_EQ(*platform::read_file_bounded(dir / "state", 10), "two");
  // The one entry is the target itself; a temporary left behind would make it two.
  EXPECT_EQ(platform::list_directory(dir.path())->size(), 1u);
  EXPECT_EQ(write_file_atomically("/", "x").error().message(), "file name is missing");
}

TEST(FileStoreTest, AtomicWriteRetriesSharingViolationOnTheScheduleThenFailsWithOldFileUntouched) {
  TempFolder dir;
  ASSERT_TRUE(platform::write_file(dir / "app_settings.json", "old"));
  {
    RecordedWaits recorded;
    // The fault fires three times, so the fourth rename succeeds after the first three waits of
    // the schedule.
    ScopedFileFault held(
        {.op = FileOp::rename, .path_contains = "app_settings.json", .os_code = 32, .times = 3});
    ASSERT_TRUE(write_file_atomically(dir / "app_settings.json", "new"));
    EXPECT_EQ(recorded.waits, (std::vector<std::chrono::milliseconds>{25ms, 50ms, 100ms}));
  }
  EXPECT_EQ(*platform::read_file_bounded(dir / "app_settings.json", 10), "new");

  // On Windows these are access denied, sharing violation and lock violation. Renaming retries all
  // three, while removal below gives up on 5 at once.
  for (int code : {5, 32, 33}) {
    RecordedWaits recorded;
    // With no `times` given, the fault outlasts every attempt and the whole schedule is used up.
    ScopedFileFault held({.op = FileOp::rename, .path_contains = "app_settings.json", .os_code = code});
    auto status = write_file_atomically(dir / "app_settings.json", "lost");
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().is_os(code));
    EXPECT_EQ(held.hits(), 6);  // the first attempt and 5 retries
    EXPECT_EQ(recorded.waits, kFullSchedule);
  }
  EXPECT_EQ(*platform::read_file_bounded(dir / "app_settings.json", 10), "new");
  // Three failed writes have gone before, so this also shows that a failure cleans up its
  // temporary.
  EXPECT_EQ(platform::list_directory(dir.path())->size(), 1u);

  RecordedWaits recorded;
  // Code 2 is not among the retried ones: the first failure is returned and no wait is recorded.
  ScopedFileFault other({.op = FileOp::rename, .path_contains = "app_settings.json", .os_code = 2});
  EXPECT_TRUE(write_file_atomically(dir / "app_settings.json", "x").error().is_os(2));
  EXPECT_TRUE(recorded.waits.empty());
}

TEST(FileStoreTest, AtomicWriteWaitsRealTimeOnTheSchedule) {
  TempFolder dir;
  ScopedFileFault held({.op = FileOp::rename, .path_contains = "target", .os_code = 32});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(write_file_atomically(dir / "target", "x").ok());
  // No RecordedWaits here, so the waits really pass: 25 + 50 + 100 + 200 + 400 = 775 ms. Only a
  // lower bound is checked, as the attempts take time too.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 775ms);
}

TEST(FileStoreTest, RemoveWithRetryToleratesMissingAndRetriesOnlySharingErrors) {
  TempFolder dir;
  // A file that is already gone counts as removed.
  EXPECT_TRUE(remove_file_with_retry(dir / "missing"));
  ASSERT_TRUE(platform::write_file(dir / "f", "x"));
  // The fault matches by substring, and a bare "f" could match unrelated paths, so the full path
  // is used.
  const std::string file = platform::path_text(dir / "f");
  {
    RecordedWaits recorded;
    ScopedFileFault held({.op = FileOp::remove, .path_contains = file, .os_code = 33, .times = 2});
    EXPECT_TRUE(remove_file_with_retry(dir / "f"));
    EXPECT_EQ(recorded.waits, (std::vector<std::chrono::milliseconds>{25ms, 50ms}));
    EXPECT_FALSE(platform::path_exists(dir / "f"));
  }
  // The block above really deleted the file; the failing cases need it back.
  ASSERT_TRUE(platform::write_file(dir / "f", "x"));
  {
    RecordedWaits recorded;
    ScopedFileFault denied({.op = FileOp::remove, .path_contains = file, .os_code = 5});
    EXPECT_TRUE(remove_file_with_retry(dir / "f").error().is_os(5));
    EXPECT_TRUE(recorded.waits.empty());
  }
  {
    RecordedWaits recorded;
    ScopedFileFault held({.op = FileOp::remove, .path_contains = file, .os_code = 32});
    EXPECT_TRUE(remove_file_with_retry(dir / "f").error().is_os(32));
    EXPECT_EQ(recorded.waits, kFullSchedule);
  }
  EXPECT_TRUE(platform::path_exists(dir / "f"));
}

TEST(FileStoreTest, SanitizedPrefixCutsBlanksControlsAndFlagsBadUtf8) {
  TempFolder dir;
  // Two layers: the outer result is a success, and the empty optional inside says there is no
  // file.
  EXPECT_FALSE(read_text_prefix_sanitized(dir / "missing")->has_value());

  ASSERT_TRUE(platform::write_file(dir / "long", std::string(5000, 'a')));
  auto long_prefix = read_text_prefix_sanitized(dir / "long");
  ASSERT_TRUE(long_prefix.ok() && long_prefix->has_value());
  EXPECT_EQ((*long_prefix)->text, std::string(4096, 'a'));
  EXPECT_TRUE((*long_prefix)->truncated);
  EXPECT_FALSE((*long_prefix)->invalid_utf8);

  // Tab, newline and DEL each turn into one space, and the trailing one is kept.
  ASSERT_TRUE(platform::write_file(dir / "controls", "a\tb\nc\x7f"));
  EXPECT_EQ(**read_text_prefix_sanitized(dir / "controls"), (TextPrefix{"a b c ", false, false}));

  // A two-byte character cut at byte 4096 counts as invalid.
  ASSERT_TRUE(platform::write_file(dir / "cut", std::string(4095, 'a') + "\xc3\xa9"));
  auto cut = **read_text_prefix_sanitized(dir / "cut");
  EXPECT_TRUE(cut.truncated);
  EXPECT_TRUE(cut.invalid_utf8);
  // The lone lead byte 0xC3 is replaced by U+FFFD, which takes three bytes, so the text ends up at
  // 4098 bytes, more than the 4096 kept from the file.
  EXPECT_EQ(cut.text, std::string(4095, 'a') + "\xef\xbf\xbd");

  EXPECT_FALSE(read_text_prefix_sanitized(dir.path()).ok());  // a folder cannot be read
}

TEST(FileStoreTest, DottedNumbersAndWindowsPathKeys) {
  // The number is added after the whole name; the ".log" extension stays.
  EXPECT_EQ(append_dotted_number("/data/desktop.log", 3), std::filesystem::path("/data/desktop.log.3"));
  EXPECT_EQ(append_dotted_number("x", 10), std::filesystem::path("x.10"));
  EXPECT_EQ(normalize_windows_path("\\\\?\\C:/Users/X"), normalize_windows_path("c:\\users\\x"));
  // The key drops the `\\?\` prefix, turns slashes into backslashes and lowers the letters, so
  // different spellings of one path compare equal.
  EXPECT_EQ(normalize_windows_path("\\\\?\\C:/Users/X"), "c:\\users\\x");
  EXPECT_EQ(normalize_windows_path("\\\\?\\"), "");
  EXPECT_EQ(normalize_windows_path("//?/C:/A"), "c:\\a");  // slashes become backslashes first
  // Only the ASCII letter is lowered; "Ü" keeps its case.
  EXPECT_EQ(normalize_windows_path("C:\\Ü"), "c:\\Ü");
}

TEST(Utf8CheckTest, NamesTheOffendingIndex) {
  EXPECT_EQ(utf8_error("plain 中文"), std::nullopt);
  EXPECT_EQ(utf8_error("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
  // 0xE4 opens a three-byte character. Text that ends after two of them is incomplete; in the next
  // case an "x" follows instead, which makes the same two bytes invalid.
  EXPECT_EQ(utf8_error("a\xe4\xb8"), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(utf8_error("a\xe4\xb8x"), "invalid utf-8 sequence of 2 bytes from index 1");
  EXPECT_EQ(utf8_error("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");  // surrogate
  EXPECT_EQ(utf8_error("\xc0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");      // overlong
}

}  // namespace
}  // namespace corvane
