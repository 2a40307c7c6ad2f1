/*
 * Exercises a log file with a size limit: when a write would pass it, the live file becomes
 * generation 1, older generations move up by one and the last is dropped. The tests prepare files
 * on disk, open the log with small limits such as 100 bytes, and check which bytes end up in which
 * generation. Injected faults then make the renames or the reopening fail, to show what is lost,
 * what is reported and how the log carries on afterwards.
 */
#include "files/rotating_log_file.h"

#include <gtest/gtest.h>

#include <vector>

#include "files/file_store.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/testing/recorded_retry_waits.h"
#include "platform/testing/symlink.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wine.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using platform::FileOp;
using platform::ScopedFileFault;
using platform::testing::TempFolder;

// "<missing>" tells an absent file from an empty one. The 64 MiB bound leaves room for the 5 MB
// log below.
std::string contents(const std::filesystem::path& path) {
  auto text = platform::read_file_bounded(path, 64u << 20);
  return text ? *text : "<missing>";
}

class RotatingLogFileTest : public ::testing::Test {
 protected:
  std::filesystem::path log() const { return dir_ / "desktop.log"; }
  std::filesystem::path gen(int n) const { return append_dotted_number(log(), n); }

  TempFolder dir_;
  platform::testing::RecordedRetryWaits recorded_;
  // Refers into recorded_, so it has to be declared after it: members are initialized in order of
  // declaration.
  std::vector<std::chrono::milliseconds>& waits_ = recorded_.waits;
};

TEST_F(RotatingLogFileTest, OversizedLogIsRotatedBeforeTheFirstLine) {
  ASSERT_TRUE(platform::write_file(log(), std::string(5000000, 'L')));
  ASSERT_TRUE(platform::write_file(gen(1), "one"));
  ASSERT_TRUE(platform::write_file(gen(2), "two"));
  // The oldest generation kept: "two" takes its place and "three" is gone.
  ASSERT_TRUE(platform::write_file(gen(3), "three"));
  auto shared = open_rotating_log(log(), kDesktopLogMaxBytes, kDesktopLogMaxFiles);
  ASSERT_TRUE(shared.ok()) << shared.error().message();
  // Opening alone rotates the full log, so the live file is empty before anything is written.
  EXPECT_EQ(contents(log()), "");
  EXPECT_EQ(contents(gen(1)).size(), 5000000u);
  EXPECT_EQ(contents(gen(2)), "one");
  EXPECT_EQ(contents(gen(3)), "two");
  EXPECT_FALSE(platform::path_exists(gen(4)));
  ASSERT_TRUE((*shared)->write_all("first line\n"));
  EXPECT_EQ(contents(log()), "first line\n");
}

TEST_F(RotatingLogFileTest, ALineThatDoesNotFitStartsTheNextGenerationWhole) {
  ASSERT_TRUE(platform::write_file(log(), std::string(96, 'x')));
  auto file = RotatingLogFile::open(log(), 100, 3);
  ASSERT_TRUE(file.ok());
  // Counting starts from the size found on disk, not from zero.
  EXPECT_EQ(file->bytes_written(), 96u);
  // 96 + 10 = 106 passes the limit of 100, so the rotation comes first and the line is not split
  // to fill the 4 bytes left.
  EXPECT_EQ(*file->write("0123456789"), 10u);
  EXPECT_EQ(contents(log()), "0123456789");
  EXPECT_EQ(contents(gen(1)), std::string(96, 'x'));
}

TEST_F(RotatingLogFileTest, ABufferLongerThanTheLimitSpreadsOverGenerations) {
  auto shared = open_rotating_log(log(), 100, 3);
  ASSERT_TRUE(shared.ok());
  // The first 100 bytes fill the empty file exactly; the other 30 force a rotation and start the
  // next one.
  ASSERT_TRUE((*shared)->write_all(std::string(100, 'a') + std::string(30, 'b')));
  EXPECT_EQ(contents(gen(1)), std::string(100, 'a'));
  EXPECT_EQ(contents(log()), std::string(30, 'b'));
  EXPECT_EQ(*(*shared)->write(""), 0u);
}

TEST_F(RotatingLogFileTest, MissingMiddleGenerationIsNoError) {
  // Exactly the limit already counts as full, so opening rotates.
  ASSERT_TRUE(platform::write_file(log(), std::string(100, 'x')));
  ASSERT_TRUE(platform::write_file(gen(1), "one"));
  auto file = RotatingLogFile::open(log(), 100, 3);
  ASSERT_TRUE(file.ok());
  // There was no generation 2 to move up; that step is passed over and the others still happen.
  EXPECT_EQ(contents(gen(2)), "one");
  EXPECT_EQ(contents(gen(1)), std::string(100, 'x'));
  EXPECT_FALSE(platform::path_exists(gen(3)));
}

TEST_F(RotatingLogFileTest, NoGenerationsDeletesTheLiveFile) {
  ASSERT_TRUE(platform::write_file(log(), std::string(100, 'x')));
  // With zero generations there is nowhere to move the old content, so it is discarded.
  auto file = RotatingLogFile::open(log(), 100, 0);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(contents(log()), "");
  EXPECT_FALSE(platform::path_exists(gen(1)));
}

TEST_F(RotatingLogFileTest, HeldGenerationLosesTheLineThenRotationResumes) {
  auto shared = open_rotating_log(log(), 100, 3);
  ASSERT_TRUE(shared.ok());
  ASSERT_TRUE((*shared)->write_all(std::string(95, 'a')));
  ASSERT_TRUE(platform::write_file(gen(1), "older"));
  {
    // Blocks the move of generation 1 to 2, without which the live file cannot take its place.
    ScopedFileFault held({.op = FileOp::rename, .path_contains = "desktop.log.1", .os_code = 32});
    // 95 bytes plus 23 would make 118, so this write needs a rotation; when that fails, the line
    // is not written at all.
    auto lost = (*shared)->write("line that does not fit\n");
    ASSERT_FALSE(lost.ok());
    EXPECT_TRUE(lost.error().is_os(32));
    EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{25ms, 50ms, 100ms, 200ms, 400ms}));
    // A line that still fits goes on into the old live file.
    EXPECT_EQ(*(*shared)->write("ok\n"), 3u);
    EXPECT_EQ(contents(log()), std::string(95, 'a') + "ok\n");
  }
  // 98 + 5 = 103 passes the limit again, and with the fault gone the rotation postponed earlier
  // now succeeds.
  ASSERT_TRUE((*shared)->write_all("next\n"));
  EXPECT_EQ(contents(log()), "next\n");
  EXPECT_EQ(contents(gen(1)), std::string(95, 'a') + "ok\n");
  EXPECT_EQ(contents(gen(2)), "older");
}

TEST_F(RotatingLogFileTest, AccessDeniedGoesToRecoveryAtOnceAndAFailedReopenIsReported) {
  auto shared = open_rotating_log(log(), 10, 3);
  ASSERT_TRUE(shared.ok());
  ASSERT_TRUE((*shared)->write_all("123456789"));
  ScopedFileFault denied({.op = FileOp::rename, .path_contains = "desktop.log", .os_code = 5});
  // Set up only after the log was first opened, so its single failure hits the reopening that
  // follows the failed rotation.
  ScopedFileFault reopen({.op = FileOp::open, .path_contains = "desktop.log", .os_code = 32, .times = 1});
  // 9 + 3 = 12 passes the limit of 10.
  auto failed = (*shared)->write("abc");
  ASSERT_FALSE(failed.ok());
  // Unlike the atomic write, rotation does not wait and retry on code 5.
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(failed.error().message(), "log rotation failed (" + platform::os_error_text(5) +
                                          " (os error 5)); reopening active log also failed (" +
                                          platform::os_error_text(32) + " (os error 32))");
  // The message names both failures, but the code is that of the reopening.
  EXPECT_TRUE(failed.error().is_os(32));
  // The live file stays closed; the next write that passes the limit tries the rotation again,
  // whose recovery reopens the file.
  EXPECT_TRUE((*shared)->write("abc").error().is_os(5));
  // 9 + 1 = 10 just reaches the limit, so no rotation is needed and the write succeeds although
  // renames are still denied.
  EXPECT_EQ(*(*shared)->write("z"), 1u);
  EXPECT_EQ(contents(log()), "123456789z");
}

TEST_F(RotatingLogFileTest, ALinkInPlaceOfTheLogIsNeverWrittenThrough) {
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  const auto target = dir_ / "someone-elses-file";
  ASSERT_TRUE(platform::write_file(target, "theirs"));
  ASSERT_TRUE(platform::testing::make_symlink(target, log()));
  auto opened = open_rotating_log(log(), kDesktopLogMaxBytes, kDesktopLogMaxFiles);
  // Opening may be refused or may succeed; either is accepted as long as the link's target keeps
  // its content.
  if (opened.ok()) (void)(*opened)->write_all("a line\n");
  EXPECT_EQ(contents(target), "theirs");
}

}  // namespace
}  // namespace corvane
