// The PowerShell probe runner and the console command runner against the fake PowerShell and
// tasklist of the simulated System32.
#include <gtest/gtest.h>

#include "diagnostics/probe_runner.h"
#include "diagnostics_test_support.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using testkit::FakeToolAnswer;
using testkit::FakeToolRule;

class ProbeRunner : public testing::MachineTest {
 protected:
  ~ProbeRunner() override { set_probe_runner_timings_for_testing(std::nullopt); }
  void answer(FakeToolAnswer reply) { ASSERT_TRUE(tools_->script("powershell.exe", {}, reply).ok()); }
  std::string section(std::chrono::nanoseconds limit = 12s) {
    return runtime_.run(run_probe_script("WINDOWS", "Get-Thing", limit));
  }
  const std::string header_ = "\r\n--- WINDOWS ---\r\n";
};

TEST_F(ProbeRunner, SectionsOfOrdinaryRuns) {
  answer({});
  EXPECT_EQ(section(), header_);
  auto calls = tools_->calls_of("powershell.exe").value();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                      "$ErrorActionPreference='SilentlyContinue'; Get-Thing"}));

  answer({.stderr_text = "\n"});
  EXPECT_EQ(section(), header_ + "\r\n[STDERR]\r\n\n");
  answer({.exit_code = 3, .stdout_text = "Caption : Windows\r\n", .stderr_text = "warn"});
  EXPECT_EQ(section(), header_ + "Caption : Windows\r\n\r\n[STDERR]\r\nwarn");
  // Invalid UTF-8 in either stream becomes U+FFFD.
  answer({.stdout_text = "a\xff"
                         "b",
          .stderr_text = "\xc3"});
  EXPECT_EQ(section(), header_ +
                           "a\xEF\xBF\xBD"
                           "b\r\n[STDERR]\r\n\xEF\xBF\xBD");
}

TEST_F(ProbeRunner, CaptureIsCutAtOneMebibytePerStream) {
  answer({.stdout_text = std::string(kProbeCaptureLimit, 'x')});
  EXPECT_EQ(section(), header_ + std::string(kProbeCaptureLimit, 'x'));
  answer({.stdout_text = std::string(kProbeCaptureLimit + 1, 'y')});
  EXPECT_EQ(section(),
            header_ + "[TRUNCATED: probe exceeded capture limit]\r\n" + std::string(kProbeCaptureLimit, 'y'));
}

TEST_F(ProbeRunner, OverrunIsTerminatedAndKeepsWhatWasPrinted) {
  // The limit leaves the fake room to start and print on a loaded machine (under wine a start
  // alone has taken over half a second).
  answer({.stdout_text = "half", .hang_after_answer = true});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(section(3s), header_ + "[PARTIAL: probe timed out after 3000 milliseconds]\r\nhalf");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  answer({.hang = true});
  EXPECT_EQ(section(std::chrono::nanoseconds(300000)),
            header_ + "[PARTIAL: probe timed out after 0 milliseconds]\r\n");
}

TEST_F(ProbeRunner, ProgramThatCannotStartIsReportedInTheSection) {
  ASSERT_TRUE(platform::remove_file(probe_powershell_program()).ok());
  const std::string text = section();
  EXPECT_EQ(text.rfind(header_ + "[FAILED: 无法启动：", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 3), "]\r\n");
}

TEST_F(ProbeRunner, AStreamHeldOpenByAGrandchildIsCutAfterTheGracePeriod) {
  // PowerShell prints, leaves a grandchild holding its output for 3 s, and exits.
  answer({.stdout_text = "kept", .output_held_by_child = 3s});
  ProbeRunnerTimings timings;
  timings.stream_grace = 300ms;
  set_probe_runner_timings_for_testing(timings);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(section(), header_ + "[TRUNCATED: probe exceeded capture limit]\r\nkept");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

TEST_F(ProbeRunner, CommandRunnerGivesPlainOutputWithinItsLimit) {
  ASSERT_TRUE(tools_
                  ->script("tasklist.exe", {},
                           FakeToolAnswer{.stdout_text = "\"a.exe\",\"1\"\r\n", .stderr_text = "noise"})
                  .ok());
  EXPECT_EQ(runtime_.run(run_probe_command(probe_tasklist_program(), {"/FO", "CSV", "/NH"}, 4s)),
            "\"a.exe\",\"1\"\r\n");
  EXPECT_EQ(tools_->calls_of("tasklist.exe").value()[0].args,
            (std::vector<std::string>{"/FO", "CSV", "/NH"}));

  ASSERT_TRUE(tools_
                  ->script("tasklist.exe", {},
                           FakeToolAnswer{.stdout_text = std::string(kProbeCaptureLimit + 5, 'z')})
                  .ok());
  EXPECT_EQ(runtime_.run(run_probe_command(probe_tasklist_program(), {}, 4s)),
            std::string(kProbeCaptureLimit, 'z'));

  ASSERT_TRUE(
      tools_
          ->script("tasklist.exe", {}, FakeToolAnswer{.stdout_text = "early\xfe", .hang_after_answer = true})
          .ok());
  // As in the overrun above: time for the fake to start and print before the limit ends it.
  EXPECT_EQ(runtime_.run(run_probe_command(probe_tasklist_program(), {}, 3s)), "early\xEF\xBF\xBD");

  EXPECT_EQ(runtime_.run(run_probe_command(platform::system32_dir() / "missing.exe", {}, 4s)), "");
}

}  // namespace
}  // namespace corvane::client
