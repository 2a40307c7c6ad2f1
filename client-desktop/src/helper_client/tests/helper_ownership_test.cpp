// Helper process ownership: the PID marker, the image-name rule, forced termination that never
// ends another program, and the state clean-up.
#include <gtest/gtest.h>

#include "helper_client/helper_ownership.h"
#include "helper_client/helper_state_cleanup.h"
#include "helper_contracts/helper_paths.h"
#include "machine_fixture.h"
#include "platform/file_faults.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/testing/recorded_retry_waits.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;

// Checks the code that decides whether a process is the helper, ends it by force and clears its
// files, using real child processes and a real marker on disk. A marker only nominates a PID; the
// probe and the termination both go on to judge the process by its image name. Cases that need a
// live process start a hanging scripted program and end it before they finish. write_marker
// creates the data folder as a side effect, so a check that needs the folder absent must come
// before the first call. The gated calls run on the fixture's runtime, while the plain ones are
// called directly.
class HelperOwnershipTest : public testing::MachineFixture {
 protected:
  platform::ChildProcess start(const std::filesystem::path& program) {
    platform::ProcessOptions options;
    options.program = program;
    return platform::spawn_process(options).value();
  }
  void write_marker(std::string_view text) {
    // An ASSERT in a helper method returns from that method only, so a failure here marks the test
    // as failed but the calling test carries on.
    ASSERT_TRUE(platform::create_dir_all(helper::helper_data_dir()).ok());
    ASSERT_TRUE(platform::write_file(helper_pid_file_path(), text).ok());
  }
};

TEST_F(HelperOwnershipTest, TheMarkerIsReadStrictly) {
  // These two checks must come before the loop, because write_marker creates the folder whose
  // absence they rely on.
  EXPECT_EQ(read_helper_pid_file(), std::nullopt) << "no folder, no marker";
  EXPECT_FALSE(platform::path_exists(helper::helper_data_dir()))
      << "the client never creates the helper folder";
  // Surrounding white space is trimmed, but a sign, a zero or a letter makes the marker invalid.
  // 4294967295 is the largest 32-bit value and passes; 4294967296 is one more and is refused, not
  // wrapped to 0.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"  4242\r\n", 4242u},        {"4294967295", 4294967295u}, {"+4242", std::nullopt},
      {"0", std::nullopt},          {"42a2", std::nullopt},      {std::string(33, '1'), std::nullopt},
      {"4294967296", std::nullopt}, {"   ", std::nullopt},       {"", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    write_marker(text);
    EXPECT_EQ(read_helper_pid_file(), expected) << "[" << text << "]";
  }
  // The file left by the last case has to go first, because a folder cannot be created while a
  // file holds the name.
  ASSERT_TRUE(platform::remove_file(helper_pid_file_path()).ok());
  ASSERT_TRUE(platform::create_dir(helper_pid_file_path()).ok());
  EXPECT_EQ(read_helper_pid_file(), std::nullopt) << "a folder of that name";
}

TEST_F(HelperOwnershipTest, ImageNamesCompareWholeAndIgnoringCase) {
  EXPECT_TRUE(is_helper_image_name("corvane-vpn-helper.exe"));
  EXPECT_TRUE(is_helper_image_name("CORVANE-VPN-Helper.EXE"));
  // The name must match to its end: an added suffix, a missing extension or underscores for
  // hyphens each make it another program.
  EXPECT_FALSE(is_helper_image_name("corvane-vpn-helper.exe.bak"));
  EXPECT_FALSE(is_helper_image_name("corvane-vpn-helper"));
  EXPECT_FALSE(is_helper_image_name("corvane_vpn_helper"));
}

TEST_F(HelperOwnershipTest, ARenamedHelperIsFoundAndEnded) {
  const auto renamed = root_.path() / "corvane-vpn-helper.exe";
  // The program hangs so that it is still alive for the query, the probe and the termination
  // below.
  scripted_program(renamed, {}, testkit::FakeToolAnswer{.hang = true});
  auto child = start(renamed);
  EXPECT_EQ(platform::query_process(static_cast<std::uint32_t>(child.pid()))->image_name,
            "corvane-vpn-helper.exe");
  // No marker has been written in this case, so only a scan of running processes by image name can
  // find the child.
  EXPECT_EQ(probe_helper_ownership().value(), true) << "found by the process scan";
  auto ended = runtime_.run(terminate_helper_gated(static_cast<std::uint32_t>(child.pid())));
  EXPECT_TRUE(ended.ok()) << ended.error().message();
  // The result has two layers: ok() says the wait itself worked, and has_value() says the child
  // exited within the five seconds.
  auto exit = child.wait_for(5s);
  ASSERT_TRUE(exit.ok() && exit->has_value());
  EXPECT_FALSE((*exit)->success());
  // The probe is repeated only after the wait has seen the exit, so a process still on its way out
  // cannot be counted.
  EXPECT_EQ(probe_helper_ownership().value(), false);
}

TEST_F(HelperOwnershipTest, AMarkerNamingAnotherProgramIsRefused) {
  scripted_program(root_.path() / "sleeper.exe", {}, testkit::FakeToolAnswer{.hang = true});
  auto child = start(root_.path() / "sleeper.exe");
  const auto pid = static_cast<std::uint32_t>(child.pid());
  // The marker is well formed and names a live process, so the refusals below rest on the image
  // name alone.
  write_marker(std::to_string(pid) + "\n");
  EXPECT_EQ(read_helper_pid_file(), pid);
  EXPECT_EQ(probe_helper_ownership().value(), false) << "the marker's process is not the helper";
  auto refused = terminate_helper_process(pid);
  EXPECT_EQ(refused.error().message(),
            "refusing to terminate PID " + std::to_string(pid) + ": process image is not Corvane VPN Helper");
  EXPECT_TRUE(child.running());
  // running() straight after the call could still be true for a process about to die. Waiting
  // 100ms gives a wrong termination time to show.
  auto still = child.wait_for(100ms);
  EXPECT_TRUE(still.ok() && !still->has_value()) << "the other program keeps running";
  // The flag says the process is still alive. The error text is tidied before it is appended: the
  // tab becomes a space and the outer white space goes, which leaves "open failed".
  EXPECT_EQ(format_helper_termination_error(pid, true, std::string(" open\tfailed \n")),
            "Helper process " + std::to_string(pid) +
                " is still alive after forced termination; termination error: open failed");
  // Once the process is gone there is nothing to report, even if the attempt returned an error.
  EXPECT_EQ(format_helper_termination_error(pid, false, std::string("x")), std::nullopt);
  (void)child.kill();
}

TEST_F(HelperOwnershipTest, ASecondTerminationIsRefusedWhileTheFirstRuns) {
  // The gate stays held until the test ends, so the request below cannot get it however long it
  // waits.
  auto gate = helper_termination_gate()->try_acquire();
  ASSERT_TRUE(gate.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto busy = runtime_.run(terminate_helper_gated(1));
  EXPECT_EQ(busy.error().message(), "Windows helper termination is still busy from an earlier request");
  // Only a lower bound of 300ms is checked, since a loaded machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms + 50ms) << "the gate wait and the pause";
}

TEST_F(HelperOwnershipTest, StateCleanupRemovesBothFilesAndToleratesMissingOnes) {
  // Missing files count as success, so the clean-up can be run again at any time.
  EXPECT_TRUE(runtime_.run(cleanup_helper_state_gated()).ok()) << "nothing there";
  // This call also creates the data folder, which the write of the status file needs.
  write_marker("1");
  const auto status = helper::helper_data_dir() / "corvane-vpn-status.json";
  ASSERT_TRUE(platform::write_file(status, "{}").ok());
  EXPECT_TRUE(runtime_.run(cleanup_helper_state_gated()).ok());
  EXPECT_FALSE(platform::path_exists(helper_pid_file_path()));
  EXPECT_FALSE(platform::path_exists(status));
  // A marker that cannot be removed (a non-empty folder of that name) is reported; the status
  // file is removed all the same.
  ASSERT_TRUE(platform::create_dir_all(helper_pid_file_path() / "x").ok());
  ASSERT_TRUE(platform::write_file(status, "{}").ok());
  auto failed = remove_helper_state_files();
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 is a prefix test; the operating system's own text follows and is left
  // out of the comparison.
  EXPECT_EQ(failed.error().message().rfind(
                "Failed to remove helper state files: " + helper_pid_file_path().string() + ": ", 0),
            0u)
      << failed.error().message();
  EXPECT_FALSE(platform::path_exists(status));
}

TEST_F(HelperOwnershipTest, AHeldMarkerIsRetriedOnTheDeleteScheduleThenReported) {
  using platform::os_error::kAccessDenied;
  using platform::os_error::kLockViolation;
  using platform::os_error::kSharingViolation;
  using Waits = std::vector<std::chrono::milliseconds>;
  // Four waits separate five attempts, 375ms in total.
  const Waits schedule = {25ms, 50ms, 100ms, 200ms};
  struct Case {
    int os_code;
    int times;  // how many deletions of the marker fail; -1: every one
    int attempts;
    Waits waits;
    bool removed;
  };
  // The attempts column counts deletions the fault made fail, not all deletions. With 4 failures
  // the fifth attempt succeeds, giving 4 hits and 4 waits; with -1 all five fail, giving 5 hits
  // but still 4 waits, as nothing follows the last attempt.
  const std::vector<Case> cases = {
      {kSharingViolation, 4, 4, schedule, true},  // released before the fifth attempt
      {kSharingViolation, -1, 5, schedule, false},
      {kLockViolation, -1, 5, schedule, false},
      {kAccessDenied, -1, 1, {}, false},  // not another process's hold: no retry
  };
  const auto status = helper::helper_data_dir() / "corvane-vpn-status.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "os error " << c.os_code << " x" << c.times);
    // Both files are written again for each case, since the one before may have removed the marker
    // or left it behind.
    write_marker("1");
    ASSERT_TRUE(platform::write_file(status, "{}").ok());
    platform::testing::RecordedRetryWaits recorded;
    Status removed;
    {
      // The fault matches the marker's file name only, so the deletion of the status file goes
      // through. The inner block lifts the fault before the next case.
      platform::ScopedFileFault fault({.op = platform::FileOp::remove,
                                       .path_contains = helper_pid_file_path().filename().string(),
                                       .os_code = c.os_code,
                                       .times = c.times});
      removed = remove_helper_state_files();
      EXPECT_EQ(fault.hits(), c.attempts);
    }
    EXPECT_EQ(recorded.waits, c.waits);
    EXPECT_FALSE(platform::path_exists(status)) << "the status file goes whatever the marker does";
    EXPECT_EQ(platform::path_exists(helper_pid_file_path()), !c.removed);
    if (c.removed) {
      EXPECT_TRUE(removed.ok()) << removed.error().message();
    } else {
      ASSERT_FALSE(removed.ok());
      const std::string& text = removed.error().message();
      EXPECT_TRUE(
          text.starts_with("Failed to remove helper state files: " + helper_pid_file_path().string() + ": "))
          << text;
      EXPECT_TRUE(text.ends_with("(os error " + std::to_string(c.os_code) + ")")) << text;
      EXPECT_EQ(text.find("; "), std::string::npos) << "only the marker is reported: " << text;
    }
  }
}

}  // namespace
}  // namespace corvane::client
