#include "files/child_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/path_text.h"
#include "platform/process_table.h"
#include "platform/testing/eventually.h"
#include "platform/testing/open_handles.h"
#include "platform/testing/temp_folder.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The test's child program (tests/child/files_test_child.cpp, beside the test program), running
// the given steps.
platform::ProcessOptions test_child(std::vector<std::string> steps) {
  platform::ProcessOptions options;
  options.program = platform::current_executable_path().value().parent_path() /
                    platform::program_file_name("files_test_child");
  options.args = std::move(steps);
  return options;
}

// A path as a step's argument.
std::string arg(const platform::Path& path) {
  return platform::path_text(path);
}

constexpr ChildRunTimings kShortTimings{
    .exit_after_terminate = 2000ms, .capture_grace = 50ms, .stop_poll = 10ms};

TEST(ChildOutputTest, KeepsTheFirstMebibyteOfEachStreamWithoutBlockingTheChild) {
  // 3 MiB on each stream; the child finishes only if both pipes are drained to the end.
  auto output = run_child_captured(
      "writer", test_child({"lines-out=3145728=0123456789", "lines-err=3145728=abcdefghij", "exit=7"}), 20s);
  ASSERT_TRUE(output.ok()) << output.error().message();
  EXPECT_EQ(output->status.code, 7);
  std::string pattern;
  while (pattern.size() < kChildOutputLimit) pattern += "0123456789\n";
  pattern.resize(kChildOutputLimit);
  EXPECT_EQ(output->stdout_bytes, pattern);
  ASSERT_EQ(output->stderr_bytes.size(), kChildOutputLimit);
  EXPECT_EQ(output->stderr_bytes.substr(0, 11), "abcdefghij\n");
}

TEST(ChildOutputTest, SilentChildGivesEmptyOutputs) {
  auto output = run_child_captured("quiet", test_child({"exit=0"}), 5s);
  ASSERT_TRUE(output.ok());
  EXPECT_TRUE(output->status.success());
  EXPECT_EQ(output->stdout_bytes, "");
  EXPECT_EQ(output->stderr_bytes, "");
}

TEST(ChildOutputTest, TimeOutKillsTheChildAndItsGroup) {
  platform::testing::TempFolder dir;
  const auto marker = dir / "survivor";
  const auto go = dir / "go";
  // The background process writes the marker only once the test says so, after the run ended: a
  // survivor of the group is seen however late the kill comes on a loaded machine.
  const auto start = std::chrono::steady_clock::now();
  auto output = run_child_captured(
      "Helper install",
      test_child({"background=wait-file=" + arg(go) + ";write-file=" + arg(marker) + "=alive", "out=started",
                  "sleep=30000"}),
      100ms, kShortTimings);
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().message(), "Helper install timed out after 100ms and was terminated");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(platform::write_file(go, "").ok());
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(platform::path_exists(marker));
}

TEST(ChildOutputTest, AnAbandonedRunEndsTheWholeTreeAtOnce) {
  // The grandchild leads a process group of its own, out of reach of the child's.
  platform::testing::TempFolder dir;
  const auto pid_file = dir / "grandchild.pid";
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  std::optional<platform::ProcessHandle> grandchild;
  std::thread caller([&] {
    for (int i = 0; i < 500 && !grandchild; ++i) {
      std::this_thread::sleep_for(10ms);
      auto text = platform::read_file_bounded(pid_file, 32);
      if (!text || text->empty() || text->back() != '\n') continue;
      if (auto opened = platform::ProcessHandle::open(static_cast<std::uint32_t>(std::stoul(*text)))) {
        grandchild.emplace(std::move(*opened));
      }
    }
    abandoned->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto output =
      run_child_captured("install Windows helper service",
                         test_child({"own-group=write-pid=" + arg(pid_file) + ";sleep=30000", "sleep=30000"}),
                         20s, kShortTimings, abandoned);
  caller.join();
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().message(),
            "install Windows helper service was abandoned by its caller and terminated");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(grandchild.has_value()) << "the grandchild never started";
  auto ended = grandchild->wait_for_exit(5000ms);
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(*ended) << "the grandchild outlived the abandoned run";
  if (!*ended) (void)grandchild->terminate();
}

TEST(ChildOutputTest, GrandchildHoldingThePipeDoesNotHoldTheRunner) {
  const auto start = std::chrono::steady_clock::now();
  auto output =
      run_child_captured("tool", test_child({"background=sleep=5000", "out=done\n"}), 5s, kShortTimings);
  ASSERT_TRUE(output.ok()) << output.error().message();
  EXPECT_EQ(output->stdout_bytes, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(ChildOutputTest, StartFailureNamesTheLabel) {
  platform::testing::TempFolder dir;
  platform::ProcessOptions options;
  options.program = dir / "helper.exe";
  EXPECT_EQ(
      run_child_captured("Helper install", options, 1s).error().message(),
      "Helper install: " + platform::os_error_text(platform::os_error::kFileNotFound) + " (os error 2)");
}

TEST(ChildOutputTest, WaitLeavesAChildRunningOnTimeOut) {
  auto options = test_child({"echo-line"});
  options.stdin_mode = platform::StdioMode::pipe;
  options.stdout_mode = platform::StdioMode::pipe;
  auto child = platform::spawn_process(options);
  ASSERT_TRUE(child.ok());
  // Standard input is closed first, so a child reading it sees its end and exits.
  auto status = wait_child_with_timeout(*child, 5s);
  ASSERT_TRUE(status.ok() && status->has_value());
  EXPECT_FALSE(child->stdin_pipe().is_open());

  auto sleeper = platform::spawn_process(test_child({"sleep=30000"}));
  ASSERT_TRUE(sleeper.ok());
  auto timed_out = wait_child_with_timeout(*sleeper, 30ms);
  ASSERT_TRUE(timed_out.ok());
  EXPECT_FALSE(timed_out->has_value());
  EXPECT_TRUE(sleeper->running());
}

TEST(ChildOutputTest, RunsLeaveNoDescriptorsBehind) {
  auto run_both = [] {
    ASSERT_TRUE(run_child_captured("tool", test_child({"out=out\n", "err=err\n"}), 5s).ok());
    EXPECT_FALSE(run_child_captured("tool", test_child({"sleep=30000"}), 20ms, kShortTimings).ok());
  };
  // One run first: what the process sets up once for all runs (the system's thread pool and its
  // waits on Windows) is not a run's leftover.
  run_both();
  const std::size_t before = platform::testing::open_handle_count();
  ASSERT_GT(before, 0u) << "the count is read";
  for (int i = 0; i < 5; ++i) run_both();
  // A handle may still be on its way to being closed by a pool thread when a run returns; one
  // left behind by every run never is.
  std::size_t after = 0;
  EXPECT_TRUE(platform::testing::eventually([&] {
    after = platform::testing::open_handle_count();
    return after <= before;
  })) << after
      << " open against " << before << " before the runs";
}

TEST(ChildOutputTest, BufferStopsAtTheLimit) {
  SharedOutputBuffer buffer;
  EXPECT_EQ(buffer.append(std::string(kChildOutputLimit - 3, 'a')), kChildOutputLimit - 3);
  EXPECT_EQ(buffer.append("bcdef"), 3u);
  EXPECT_EQ(buffer.append("x"), 0u);
  const std::string text = buffer.contents();
  EXPECT_EQ(text.size(), kChildOutputLimit);
  EXPECT_EQ(text.substr(text.size() - 3), "bcd");
}

}  // namespace
}  // namespace corvane
