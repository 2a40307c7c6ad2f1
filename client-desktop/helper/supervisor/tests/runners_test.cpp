/*
 * Runs child programs through the bounded command and PowerShell runners and checks what comes
 * back: exit code, captured output, error text and leftover temporary files. Each test first
 * scripts the fake tool's answer, then calls the runner, then reads the result and the recorded
 * calls. The bound under test is set tight while the others are far too wide to be met, so a slow
 * machine cannot change which one ends the child. The pause on PowerShell launches is kept outside
 * the fixture, so the last test must open, check and clear its windows in order.
 */
#include <gtest/gtest.h>

#include "platform/testing/eventually.h"
#include "supervisor/command_runner.h"
#include "supervisor/powershell_runner.h"
#include "test_support.h"

namespace corvane::helper {
namespace {

using testkit::FakeToolAnswer;
using testkit::FakeToolRule;
using Clock = std::chrono::steady_clock;
using platform::testing::kEventWait;

class CommandRunner : public testing::SimulatedMachine {
 protected:
  // Bounds that a loaded machine never meets: the child's own behaviour ends each run.
  static constexpr CommandRunnerLimits kPatient{.run_time = kEventWait, .reap_wait = kEventWait};

  // The path comes from the fake tools, and the arguments hardly matter, as these tests script one
  // answer for any tasklist call.
  PreparedCommand tasklist(std::vector<std::string> args = {"/NH"}) const {
    return {tools().tool_path("tasklist.exe"), std::move(args)};
  }
};

TEST_F(CommandRunner, ReturnsExitCodeAndAtMost64KiBOfEachStream) {
  // 100000 bytes is over the 65536 that are returned but under the 2097152 at which a child is
  // ended. So the run succeeds and the output is merely cut.
  ASSERT_TRUE(tools().script(
      "tasklist.exe", {},
      FakeToolAnswer{.exit_code = 7, .stdout_text = std::string(100000, 'o'), .stderr_text = "warn"}));
  auto output = run_command_bounded(tasklist(), kPatient).value();
  EXPECT_EQ(output.exit_code, 7u);
  EXPECT_EQ(output.stdout_bytes, std::string(65536, 'o'));
  EXPECT_EQ(output.stderr_bytes, "warn");
  EXPECT_TRUE(no_temp_files_left()) << ::testing::PrintToString(temp_files());
}

TEST_F(CommandRunner, EndsAChildWhoseOutputPassesTheLiveLimit) {
  // Hanging after the answer keeps the child from exiting by itself, so the run cannot end as a
  // normal exit before the size is noticed.
  ASSERT_TRUE(tools().script(
      "tasklist.exe", {},
      FakeToolAnswer{.stdout_text = std::string(3 * 1000 * 1000, 'x'), .hang_after_answer = true}));
  // Only its output can end the child: its run time and the wait for its exit are far beyond
  // what any machine needs to write and end it.
  auto output = run_command_bounded(tasklist(), kPatient);
  ASSERT_FALSE(output.ok());
  // The second half of the message says that the child was seen to exit within the reap wait after
  // it was ended.
  EXPECT_EQ(output.error().message(), "command output exceeded 2097152 bytes; process exit confirmed");
  EXPECT_TRUE(no_temp_files_left()) << ::testing::PrintToString(temp_files());
}

TEST_F(CommandRunner, TimesOutAHungChildAtTheBound) {
  ASSERT_TRUE(tools().script("tasklist.exe", {}, FakeToolAnswer{.hang = true}));
  const CommandRunnerLimits limits{.run_time = std::chrono::milliseconds(400), .reap_wait = kEventWait};
  const auto started = Clock::now();
  auto output = run_command_bounded(tasklist(), limits);
  const auto elapsed = Clock::now() - started;
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().message(), "command timed out after 400ms; process exit confirmed");
  // The OS code lets a caller recognise a timeout without reading the text.
  EXPECT_TRUE(output.error().is_os(1460));
  EXPECT_GE(elapsed, limits.run_time);
  EXPECT_LT(elapsed, limits.run_time + limits.reap_wait) << "ends within its run time and reap wait";
  EXPECT_TRUE(no_temp_files_left()) << ::testing::PrintToString(temp_files());
}

TEST_F(CommandRunner, MissingProgramAndExistingCaptureNameFail) {
  // No limits are passed, so the defaults apply. They play no part, as the launch itself fails.
  auto missing = run_command_bounded({platform::system32_dir() / "nope.exe", {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_os(2));
  EXPECT_TRUE(no_temp_files_left()) << ::testing::PrintToString(temp_files());

  auto first = create_named_capture_file("corvane-helper-command-x-stdout.capture");
  ASSERT_TRUE(first.ok());
  // Creation is exclusive: a name that is already taken is an error, and the existing file is
  // neither opened nor emptied.
  auto second = create_named_capture_file("corvane-helper-command-x-stdout.capture");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is_os(80));
}

TEST_F(CommandRunner, TasklistPresenceCheck) {
  struct Case {
    std::string stdout_text;
    bool exclude_self;
    bool expected;
  };
  // Image names compare without regard to case. With exclude_self, only a row that plainly carries
  // the own pid, 77, is left out. A row with an unreadable or absent pid counts as another running
  // process, so doubt is answered with "running".
  const std::vector<Case> cases{
      {"INFO: No tasks are running which match the specified criteria.\r\n", false, false},
      {"\"Corvane-VPN-Helper.EXE\",\"4242\",\"Services\",\"0\",\"10,000 K\"\r\n", false, true},
      {"\"corvane-vpn-helper.exe\",\"77\",\"Services\"\r\n", true, false},
      {"\"corvane-vpn-helper.exe\",\"77\"\r\n\"corvane-vpn-helper.exe\",\"+78\"\r\n", true, true},
      {"\"corvane-vpn-helper.exe\",\"n/a\"\r\n", true, true},
      {"\"corvane-vpn-helper.exe\"\r\n", true, true},
      {"\"other.exe\",\"78\"\r\n", false, false},
  };
  for (const auto& c : cases) {
    // Scripting again replaces the answer, but the recorded calls add up, so calls[0] below
    // belongs to the first case.
    ASSERT_TRUE(tools().script("tasklist.exe", {}, FakeToolAnswer{.stdout_text = c.stdout_text}));
    auto running = is_process_image_running("corvane-vpn-helper.exe", c.exclude_self, 77, kPatient);
    ASSERT_TRUE(running.ok()) << running.error().message();
    EXPECT_EQ(*running, c.expected) << c.stdout_text;
  }
  auto calls = tools().calls_of("tasklist.exe").value();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"/FI", "IMAGENAME eq corvane-vpn-helper.exe", "/FO", "CSV", "/NH"}));

  ASSERT_TRUE(tools().script(
      "tasklist.exe", {}, FakeToolAnswer{.exit_code = 2, .stdout_text = " out \n", .stderr_text = "bad\n"}));
  auto failed = is_process_image_running("x.exe", false, 1, kPatient);
  ASSERT_FALSE(failed.ok());
  // Both streams are trimmed and joined with a space: " out \n" and "bad\n" give "out bad".
  EXPECT_EQ(failed.error().message(), "Process query for x.exe failed (exit=exit code: 2): out bad");
  // Small codes are written in decimal, as in the message above, and large ones in hex.
  EXPECT_EQ(describe_exit_code(0xC0000005u), "exit code: 0xc0000005");
}

using PowerShellRunner = testing::SimulatedMachine;

TEST_F(PowerShellRunner, PassesTheScriptAsOneArgumentAndJudgesTheExit) {
  // A rule is chosen by text found in the command line, so each script's own words pick its
  // answer.
  ASSERT_TRUE(tools().script(
      "powershell.exe",
      {FakeToolRule{.command_line_contains = {"ok-with-noise"}, .answer = {.stderr_text = "noise"}},
       FakeToolRule{.command_line_contains = {"fails-quietly"}, .answer = {.exit_code = 1}},
       FakeToolRule{.command_line_contains = {"fails-loudly"},
                    .answer = {.exit_code = 1, .stderr_text = "  Remove-NetAdapter: denied \r\n"}}}));
  // Error output alone is no failure; the exit code decides.
  EXPECT_TRUE(run_powershell_bounded("Write-Error 'ok-with-noise'").ok());
  // With nothing on stderr the message falls back to the exit code's description, which itself
  // begins with "exit". With text on stderr, the trimmed text is the whole message.
  EXPECT_EQ(run_powershell_bounded("fails-quietly").error().message(), "powershell exit exit code: 1");
  EXPECT_EQ(run_powershell_bounded("fails-loudly").error().message(), "Remove-NetAdapter: denied");
  auto calls = tools().calls_of("powershell.exe").value();
  ASSERT_EQ(calls.size(), 3u);
  // The script is a single element, so its spaces and quotes do not split it into further
  // arguments.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                                     "Write-Error 'ok-with-noise'"}));
  EXPECT_TRUE(no_temp_files_left()) << ::testing::PrintToString(temp_files());
}

TEST_F(PowerShellRunner, BoundsRunTimeAndErrorOutput) {
  PowerShellLimits limits;
  limits.run_time = std::chrono::milliseconds(300);
  limits.reap_wait = kEventWait;  // every termination is confirmed, so no launch is suppressed
  ASSERT_TRUE(tools().script(
      "powershell.exe",
      {FakeToolRule{.command_line_contains = {"hang"}, .answer = {.hang = true}},
       FakeToolRule{.command_line_contains = {"flood"},
                    .answer = {.stderr_text = std::string(2100000, 'e'), .hang_after_answer = true}}}));
  EXPECT_EQ(run_powershell_bounded("hang", limits).error().message(),
            "powershell timed out after 300ms and was terminated");
  // Raised so that only the size can end the flood: 2100000 bytes is 2848 over the limit.
  limits.run_time = kEventWait;
  EXPECT_EQ(run_powershell_bounded("flood", limits).error().message(),
            "powershell stderr exceeded 2097152 bytes and was terminated");
  EXPECT_TRUE(no_temp_files_left()) << ::testing::PrintToString(temp_files());
}

TEST_F(PowerShellRunner, UnconfirmedTerminationSuppressesLaunchesForTheWindow) {
  constexpr std::chrono::milliseconds kWindow{400};
  suppress_powershell_launches(true, kWindow);  // a confirmed end opens nothing
  ASSERT_TRUE(tools().script("powershell.exe", {}, FakeToolAnswer{}));
  EXPECT_TRUE(run_powershell_bounded("x").ok());

  // A window that cannot pass while the refusals are checked, however slow the machine.
  suppress_powershell_launches(false, kEventWait);
  auto refused = run_powershell_bounded("x");
  ASSERT_FALSE(refused.ok());
  // The middle of the message is the time left, which varies, so only its two ends are compared.
  EXPECT_TRUE(refused.error().message().starts_with("powershell launch suppressed for "));
  EXPECT_TRUE(refused.error().message().ends_with("ms after an unconfirmed prior process termination"));
  suppress_powershell_launches(true, kWindow);  // does not shorten the window
  EXPECT_FALSE(run_powershell_bounded("x").ok());
  // The one call is the launch made before the window; the refused ones never started a process.
  EXPECT_EQ(tools().calls_of("powershell.exe").value().size(), 1u);

  // Once a window has passed, launches run again.
  clear_powershell_suppression_for_testing();
  suppress_powershell_launches(false, kWindow);
  // The extra 50 ms puts the next launch clearly past the end of the window.
  std::this_thread::sleep_for(kWindow + std::chrono::milliseconds(50));
  EXPECT_TRUE(run_powershell_bounded("x").ok());
  EXPECT_EQ(tools().calls_of("powershell.exe").value().size(), 2u);
}

}  // namespace
}  // namespace corvane::helper
