#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

ProcessOptions shell(std::string script) {
  ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  options.stdout_mode = StdioMode::pipe;
  options.stderr_mode = StdioMode::pipe;
  return options;
}

std::string read_all(PipeEnd& pipe) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n || *n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

TEST(ProcessTest, RunsWithArgumentsEnvironmentAndWorkingFolder) {
  testing::TempFolder dir;
  auto options = shell("printf '%s|%s|%s|' \"$1\" \"$CORVANE_X\" \"$(pwd)\"; echo err >&2; exit 3");
  options.args.push_back("sh");
  options.args.push_back("first arg");
  options.env = {{"CORVANE_X", "value"}};
  options.working_dir = dir.path();
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_GT(child->pid(), 0);
  EXPECT_EQ(read_all(child->stdout_pipe()), "first arg|value|" + dir.path().string() + "|");
  EXPECT_EQ(read_all(child->stderr_pipe()), "err\n");
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(status->success());
}

TEST(ProcessTest, ClearedEnvironmentHoldsOnlyTheGivenVariables) {
  setenv("CORVANE_INHERITED", "yes", 1);
  auto options = shell("printf '%s,%s' \"${CORVANE_INHERITED-unset}\" \"$ONLY\"");
  options.environment = EnvironmentMode::clear;
  options.env = {{"ONLY", "1"}};
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(read_all(child->stdout_pipe()), "unset,1");
  options.environment = EnvironmentMode::inherit;
  options.env = {{"CORVANE_INHERITED", std::nullopt}};
  child = spawn_process(options);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(read_all(child->stdout_pipe()), "unset,");
  unsetenv("CORVANE_INHERITED");
}

TEST(ProcessTest, StdinPipeReachesTheChild) {
  auto options = shell("cat");
  options.stdin_mode = StdioMode::pipe;
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->stdin_pipe().write_all("hello"));
  child->stdin_pipe().close();
  EXPECT_EQ(read_all(child->stdout_pipe()), "hello");
  EXPECT_TRUE(child->wait()->success());
}

TEST(ProcessTest, AChildKeepsNoneOfOurOtherDescriptors) {
  // A descriptor without close-on-exec, such as a pipe a forked test runner reads to its end.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  auto child = spawn_process(shell("ls /proc/self/fd"));
  ::close(ends[1]);
  ASSERT_TRUE(child.ok());
  // ls itself opens one descriptor to list the folder; nothing beyond that is ours.
  std::string listed = read_all(child->stdout_pipe());
  EXPECT_TRUE(child->wait()->success());
  int above_stdio = 0;
  for (std::size_t start = 0, end; start < listed.size(); start = end + 1) {
    end = listed.find('\n', start);
    if (std::stoi(listed.substr(start, end - start)) > 2) ++above_stdio;
  }
  EXPECT_EQ(above_stdio, 1) << listed;
  // Our copy of the write end is the last one: the reader sees end-of-file at once.
  char byte;
  EXPECT_EQ(::read(ends[0], &byte, 1), 0);
  ::close(ends[0]);
}

TEST(ProcessTest, MissingOrRelativeProgramFails) {
  ProcessOptions options;
  options.program = "/nonexistent/program";
  EXPECT_TRUE(spawn_process(options).error().is_os(2));
  options.program = "sh";
  EXPECT_TRUE(spawn_process(options).error().is_os(87));
}

TEST(ProcessTest, WaitForTimesOutThenKillEndsTheWholeGroup) {
  testing::TempFolder dir;
  const Path marker = dir / "grandchild-alive";
  // The grandchild would write the marker after 200 ms if it survived the kill.
  auto options = shell("(sleep 0.2; echo alive > '" + marker.string() + "') & sleep 30");
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok());
  auto waited = child->wait_for(50ms);
  ASSERT_TRUE(waited.ok());
  EXPECT_FALSE(waited->has_value());
  ASSERT_TRUE(child->kill());
  auto status = child->wait_for(2s);
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->signal, 9);
  EXPECT_EQ((*status)->describe(), "signal: 9 (SIGKILL)");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(path_exists(marker));
}

TEST(ProcessTest, TerminateAsksTheChildToEnd) {
  auto child = spawn_process(shell("sleep 30"));
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->terminate());
  auto status = child->wait_for(2s);
  ASSERT_TRUE(status.ok() && status->has_value());
  EXPECT_EQ((*status)->signal, 15);
}

TEST(ProcessTest, DestroyingARunningChildKillsAndReapsIt) {
  int pid = 0;
  {
    auto child = spawn_process(shell("sleep 30"));
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }
  // Reaped: the pid is no longer ours to wait for.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ProcessTest, WritingToAGoneReaderFailsInsteadOfRaisingSigpipe) {
  auto options = shell("exit 0");
  options.stdin_mode = StdioMode::pipe;
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->wait().ok());
  auto status = child->stdin_pipe().write_all(std::string(1 << 20, 'x'));
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().is_os(232));
}

TEST(ProcessTest, WaitReadableTimesOutOnSilentPipe) {
  auto child = spawn_process(shell("sleep 5"));
  ASSERT_TRUE(child.ok());
  auto ready = child->stdout_pipe().wait_readable(30ms);
  ASSERT_TRUE(ready.ok());
  EXPECT_FALSE(*ready);
  ASSERT_TRUE(child->kill());
  ready = child->stdout_pipe().wait_readable(2s);
  ASSERT_TRUE(ready.ok());
  EXPECT_TRUE(*ready);  // end of stream
}

}  // namespace
}  // namespace corvane::platform

namespace corvane::platform {
namespace {

TEST(ProcessTest, ADetachedChildOutlivesItsObjectAndIsReaped) {
  testing::TempFolder dir;
  const Path go = dir / "go";
  const Path done = dir / "done";
  // The child waits for our signal file, so it is certainly still running when the object ends.
  auto options =
      shell("while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; touch '" + done.string() + "'");
  options.stdout_mode = StdioMode::null;
  options.stderr_mode = StdioMode::null;
  int pid = 0;
  {
    auto child = spawn_process(options);
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    child->detach();
    EXPECT_FALSE(child->running());
  }
  ASSERT_TRUE(write_file(go, "").ok());
  for (int i = 0; i < 500 && !path_exists(done); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(path_exists(done)) << "the detached child was not killed";
  // Reaped in the background: the process entry disappears (no zombie left).
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !path_exists("/proc/" + std::to_string(pid));
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace corvane::platform
