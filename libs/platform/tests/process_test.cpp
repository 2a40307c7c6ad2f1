#include "platform/process.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "child_process_support.h"
#include "object_test_support.h"
#include "platform/canonical_path.h"
#include "platform/environment.h"
#include "platform/named_pipe.h"
#include "platform/process_table.h"
#include "platform/testing/wine.h"

namespace corvane::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::read_pipe;
using testing::test_child;

TEST(ProcessTest, RunsWithArgumentsEnvironmentAndWorkingFolder) {
  const std::filesystem::path folder = testing::test_child_path().parent_path();
  // Arguments that need quoting on Windows: blanks, quotes, backslashes before quotes and at the
  // end, an empty one, a line break and text beyond ASCII.
  const std::vector<std::string> awkward = {"first arg",
                                            "say \"hi\"",
                                            "C:\\dir\\",
                                            "a\\\\\"b",
                                            "",
                                            "two\nlines",
                                            "\xe5\xbc\xa0\xe4\xb8\x89 caf\xc3\xa9"};
  std::vector<std::string> steps;
  for (const std::string& text : awkward) {
    steps.push_back("out=" + text);
    steps.push_back("out=|");
  }
  for (const std::string step : {"env=CORVANE_X", "out=|", "cwd", "out=|", "err=err\n", "exit=3"}) {
    steps.push_back(step);
  }
  auto options = test_child(steps);
  options.env = {{"CORVANE_X", "value"}};
  options.working_dir = folder;
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_GT(child->pid(), 0);
  std::string expected;
  for (const std::string& text : awkward) expected += text + "|";
  expected += "value|" + folder.string() + "|";
  EXPECT_EQ(read_pipe(child->stdout_pipe()), expected);
  EXPECT_EQ(read_pipe(child->stderr_pipe()), "err\n");
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->describe(), "exit code: 3");
}

TEST(ProcessTest, ClearedEnvironmentHoldsOnlyTheGivenVariables) {
  set_env("CORVANE_INHERITED", "yes");
  auto options = test_child({"env=CORVANE_INHERITED", "out=,", "env=ONLY"});
  options.environment = EnvironmentMode::clear;
  options.env = {{"ONLY", "1"}};
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_EQ(read_pipe(child->stdout_pipe()), "<unset>,1");
  options.environment = EnvironmentMode::inherit;
  options.env = {{"CORVANE_INHERITED", std::nullopt}};
  child = spawn_process(options);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(read_pipe(child->stdout_pipe()), "<unset>,<unset>");
  unset_env("CORVANE_INHERITED");
}

TEST(ProcessTest, StdinPipeReachesTheChild) {
  auto options = test_child({"cat"});
  options.stdin_mode = StdioMode::pipe;
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->stdin_pipe().write_all("hello"));
  child->stdin_pipe().close();
  EXPECT_EQ(read_pipe(child->stdout_pipe()), "hello");
  EXPECT_TRUE(child->wait()->success());
}

TEST(ProcessTest, AChildKeepsNoneOfOurOtherHandles) {
  // A pipe of ours that any child could inherit, such as one a test runner reads to its end.
  auto [read_end, write_end] = testing::make_inheritable_pipe();
  auto options = test_child({"wait-stdin"});
  options.stdin_mode = StdioMode::pipe;
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok()) << child.error().message();
  write_end.close();
  // Our copy of the write end was the last one: the reader sees the end at once, while the
  // child still runs.
  auto ready = read_end.wait_readable(5s);
  ASSERT_TRUE(ready.ok());
  EXPECT_TRUE(*ready);
  char byte;
  EXPECT_EQ(read_end.read(std::span<char>(&byte, 1)).value(), 0u);
  EXPECT_TRUE(child->running());
  child->stdin_pipe().close();
  EXPECT_TRUE(child->wait()->success());
}

// A program found by its canonical path starts (on Windows its extended-length form "\\?\C:\...",
// which the C++ library there does not take for absolute).
TEST(ProcessTest, AProgramRunsByItsCanonicalPath) {
  auto options = test_child({"out=ran"});
  options.program = canonical_path(options.program).value();
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok()) << options.program.string() << ": " << child.error().message();
  EXPECT_EQ(read_pipe(child->stdout_pipe()), "ran");
  EXPECT_TRUE(child->wait()->success());
}

TEST(ProcessTest, MissingOrRelativeProgramFails) {
  ProcessOptions options;
  options.program = testing::test_child_path().parent_path() / "no-such-program";
  EXPECT_TRUE(spawn_process(options).error().is_os(2));
  options.program = "sh";
  EXPECT_TRUE(spawn_process(options).error().is_os(87));
}

TEST(ProcessTest, AReapedChildReportsItsProcessorTime) {
  // 400 million rounds of arithmetic take far more than 100 ms of user time on any processor,
  // and next to no kernel time.
  auto spinner = spawn_process(test_child({"spin=400"}));
  ASSERT_TRUE(spinner.ok());
  EXPECT_FALSE(spinner->cpu_times().has_value());
  ASSERT_TRUE(spinner->wait());
  const auto spun = spinner->cpu_times();
  ASSERT_TRUE(spun.has_value());
  EXPECT_LT(spun->user, 1h);
  if (running_under_wine()) {
    // Wine's process times are the wineserver's estimate and split user and kernel time
    // loosely (a pure spin came back as 0.19 s user, 0.67 s kernel): only their sum is checked.
    EXPECT_GE(spun->user + spun->kernel, 100ms);
    return;
  }
  EXPECT_GE(spun->user, 100ms);
  EXPECT_GT(spun->user, spun->kernel);
}

TEST(ProcessTest, WaitForTimesOutThenKillEndsTheWholeGroup) {
  // The grandchild would write "alive" to the pipe it shares with the child after 300 ms if it
  // survived the kill.
  auto child = spawn_process(test_child({"grandchild=300", "out=started\n", "sleep=30000"}));
  ASSERT_TRUE(child.ok());
  ASSERT_EQ(read_pipe(child->stdout_pipe(), "started\n"), "started\n");
  auto waited = child->wait_for(50ms);
  ASSERT_TRUE(waited.ok());
  EXPECT_FALSE(waited->has_value());
  ASSERT_TRUE(child->kill());
  auto status = child->wait_for(5s);
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ(**status, testing::killed_exit_status());
  EXPECT_EQ((*status)->describe(), testing::killed_exit_status().describe());
  EXPECT_EQ(read_pipe(child->stdout_pipe(), {}, 5s), "") << "the grandchild outlived the kill";
}

TEST(ProcessTest, TerminateAsksTheChildToEnd) {
  auto child = spawn_process(test_child({"sleep=30000"}));
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->terminate());
  auto status = child->wait_for(5s);
  ASSERT_TRUE(status.ok() && status->has_value());
  EXPECT_EQ(**status, testing::terminated_exit_status());
}

TEST(ProcessTest, DestroyingARunningChildKillsAndReapsIt) {
  int pid = 0;
  {
    auto child = spawn_process(test_child({"sleep=30000"}));
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }
  // Ended: no process of that id is left to open, or the one still known has ended.
  auto opened = ProcessHandle::open(static_cast<std::uint32_t>(pid));
  if (opened) {
    EXPECT_FALSE(opened->is_running().value());
  } else {
    EXPECT_EQ(opened.error().os_code(), os_error::kInvalidParameter);
  }
}

TEST(ProcessTest, WritingToAGoneReaderFailsInsteadOfRaisingSigpipe) {
  auto options = test_child({"exit=0"});
  options.stdin_mode = StdioMode::pipe;
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->wait().ok());
  auto status = child->stdin_pipe().write_all(std::string(1 << 20, 'x'));
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().is_os(232)) << status.error().message();
}

TEST(ProcessTest, WaitReadableTimesOutOnSilentPipe) {
  auto child = spawn_process(test_child({"sleep=5000"}));
  ASSERT_TRUE(child.ok());
  auto ready = child->stdout_pipe().wait_readable(30ms);
  ASSERT_TRUE(ready.ok());
  EXPECT_FALSE(*ready);
  ASSERT_TRUE(child->kill());
  ready = child->stdout_pipe().wait_readable(2s);
  ASSERT_TRUE(ready.ok());
  EXPECT_TRUE(*ready);  // end of stream
}

TEST(ProcessTest, ADetachedChildOutlivesItsObjectAndIsReaped) {
  testing::ScopedObjectNamespace ns;
  constexpr std::string_view kPipe = "\\\\.\\pipe\\corvane-detached";
  asio::io_context context;
  auto instance =
      PipeServerInstance::create(context.get_executor(), kPipe, {true, PipeClients::creator_and_system});
  ASSERT_TRUE(instance.ok()) << instance.error().message();
  // The child reports over the pipe only after its object is gone.
  auto options = test_child({"sleep=200", "pipe-send=" + std::string(kPipe) + "=done"});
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
  asio::steady_timer limit(context, 10s);
  using asio::experimental::awaitable_operators::operator||;
  auto raced = testing::run_awaitable(context, [&]() -> asio::awaitable<std::string> {
    auto outcome = co_await (instance->wait_for_client() || limit.async_wait(asio::use_awaitable));
    if (outcome.index() != 0 || !std::get<0>(outcome)) co_return "no client";
    PipeStream stream = std::move(*std::get<0>(outcome));
    if (stream.peer().pid != static_cast<std::uint32_t>(pid)) co_return "another client";
    char buffer[16];
    auto n = co_await stream.read_some(buffer, 5s);
    co_return n ? std::string(buffer, *n) : std::string("read failed");
  }());
  EXPECT_EQ(raced, "done") << "the detached child was not left running";
  // Reaped in the background: the process goes away entirely.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    auto opened = ProcessHandle::open(static_cast<std::uint32_t>(pid));
    gone = !opened && opened.error().is_os(os_error::kInvalidParameter);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace corvane::platform
