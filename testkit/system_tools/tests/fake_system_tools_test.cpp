/*
 * Tests the fake system tools end to end by running the installed copies as real child processes.
 * Each test writes a script through FakeSystemTools, starts a tool with run(), and compares its
 * exit code and output, and in some cases the call records, with what was scripted. A tool run
 * without a script must fail, yet still leave its record.
 */
#include "testkit/fake_system_tools.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/testing/temp_folder.h"

namespace corvane::testkit {
namespace {

using namespace std::chrono_literals;
using platform::testing::TempFolder;

struct Ran {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

// Reads until the stream ends or a read fails; either way the text so far is returned. The end
// comes only once every process holding the write side has closed it.
std::string drain(platform::PipeEnd& pipe) {
  std::string text;
  char buffer[4096];
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n || *n == 0) return text;
    text.append(buffer, *n);
  }
}

Ran run(const std::filesystem::path& program, std::vector<std::string> args, std::string_view input = {}) {
  platform::ProcessOptions options;
  options.program = program;
  options.args = std::move(args);
  options.stdin_mode = platform::StdioMode::pipe;
  options.stdout_mode = platform::StdioMode::pipe;
  options.stderr_mode = platform::StdioMode::pipe;
  auto child = platform::spawn_process(options);
  EXPECT_TRUE(child.ok());
  EXPECT_TRUE(child->stdin_pipe().write_all(input).ok());
  // The fake reads its standard input to the end before it answers, so without this close both
  // sides would wait forever.
  child->stdin_pipe().close();
  Ran ran;
  // Standard output is read to its end before standard error, so scripted error texts must stay
  // small enough for the pipe to hold them.
  ran.out = drain(child->stdout_pipe());
  ran.err = drain(child->stderr_pipe());
  ran.status = child->wait().value();
  return ran;
}

class FakeSystemToolsTest : public ::testing::Test {
 protected:
  // Must be declared before `tools_`, whose initializer uses it: members are initialized in
  // declaration order.
  TempFolder machine_;
  FakeSystemTools tools_ = FakeSystemTools::install(machine_ / "Windows/System32").value();
};

TEST_F(FakeSystemToolsTest, TasklistAnswersAsScriptedAndRecordsItsCommandLine) {
  const std::string table = "\"ziti-edge-tunnel.exe\",\"4242\",\"Services\",\"0\",\"10,000 K\"\r\n";
  ASSERT_TRUE(tools_
                  .script("tasklist.exe",
                          {{.args_include = {"IMAGENAME eq ziti-edge-tunnel.exe"},
                            .answer = {.exit_code = 0, .stdout_text = table}}},
                          FakeToolAnswer{.exit_code = 0, .stdout_text = "INFO: No tasks are running.\r\n"})
                  .ok());
  const auto tasklist = machine_ / "Windows/System32/tasklist.exe";
  EXPECT_EQ(tools_.tool_path("tasklist.exe"), tasklist);

  Ran hit = run(tasklist, {"/FI", "IMAGENAME eq ziti-edge-tunnel.exe", "/FO", "CSV", "/NH"});
  EXPECT_TRUE(hit.status.success());
  // The line ending \r\n must arrive unchanged, which relies on the fake switching its standard
  // streams to binary.
  EXPECT_EQ(hit.out, table);
  // The filter is one argument and differs from the wanted one, so rule 0 does not match and the
  // fallback answers, recorded as rule -1.
  Ran miss = run(tasklist, {"/FI", "IMAGENAME eq other.exe"}, "typed input");
  EXPECT_EQ(miss.out, "INFO: No tasks are running.\r\n");

  auto calls = tools_.calls_of("tasklist.exe").value();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"/FI", "IMAGENAME eq ziti-edge-tunnel.exe", "/FO", "CSV", "/NH"}));
  EXPECT_EQ(calls[0].rule, 0);
  EXPECT_EQ(calls[1].stdin_text, "typed input");
  EXPECT_EQ(calls[1].rule, -1);
}

TEST_F(FakeSystemToolsTest, RulesMatchInOrderAndRunOut) {
  // The first call matches rule 0 through its joined arguments and uses up its one answer. The
  // same call again skips rule 0, fails rule 1 because its input is empty, and reaches the exact
  // argument list of rule 2. The last call has other arguments, but its input satisfies rule 1,
  // giving 7.
  ASSERT_TRUE(
      tools_
          .script("taskkill.exe", {{.command_line_contains = {"/IM corvane-vpn-helper.exe"},
                                    .times = 1,
                                    .answer = {.exit_code = 128, .stderr_text = "ERROR: access denied\r\n"}},
                                   {.stdin_contains = "secret-free input", .answer = {.exit_code = 7}},
                                   {.args = std::vector<std::string>{"/F", "/IM", "corvane-vpn-helper.exe"},
                                    .answer = {.stdout_text = "SUCCESS\r\n"}}})
          .ok());
  const auto taskkill = tools_.tool_path("taskkill.exe");
  Ran first = run(taskkill, {"/F", "/IM", "corvane-vpn-helper.exe"});
  EXPECT_EQ(first.status.code, 128);
  EXPECT_EQ(first.err, "ERROR: access denied\r\n");
  Ran second = run(taskkill, {"/F", "/IM", "corvane-vpn-helper.exe"});
  EXPECT_EQ(second.status.code, 0) << "the first rule answered its one call";
  EXPECT_EQ(second.out, "SUCCESS\r\n");
  EXPECT_EQ(run(taskkill, {"/PID", "1"}, "secret-free input").status.code, 7);
}

TEST_F(FakeSystemToolsTest, UnscriptedCallsFailLoudlyAndEveryToolIsInstalled) {
  for (const auto& name : FakeSystemTools::tool_names()) {
    // No script file exists, so no rule and no fallback apply and the fake names the arguments it
    // was given on standard error.
    Ran ran = run(tools_.tool_path(name), {"query", "x"});
    EXPECT_EQ(ran.status.code, 1) << name;
    EXPECT_NE(ran.err.find("no scripted answer for: query x"), std::string::npos) << name;
  }
  EXPECT_TRUE(tools_.tool_path("powershell.exe")
                  .generic_string()
                  .ends_with("System32/WindowsPowerShell/v1.0/powershell.exe"));
  // The record is written before the fake reports the missing answer, so the failed calls count as
  // well.
  EXPECT_EQ(tools_.calls().value().size(), FakeSystemTools::tool_names().size());
  ASSERT_TRUE(tools_.clear_calls().ok());
  EXPECT_TRUE(tools_.calls().value().empty());
}

TEST_F(FakeSystemToolsTest, DelayAndHang) {
  ASSERT_TRUE(tools_
                  .script("sc.exe", {{.args_include = {"query"}, .answer = {.delay = 50ms}},
                                     {.args_include = {"stop"}, .answer = {.hang = true}}})
                  .ok());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(tools_.tool_path("sc.exe"), {"query", "CorvaneVPNHelper"}).status.success());
  // Only a lower bound is checked, as starting the process adds time of its own.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);

  platform::ProcessOptions options;
  options.program = tools_.tool_path("sc.exe");
  options.args = {"stop", "CorvaneVPNHelper"};
  // Started directly because run() would block reading the output of a tool that does not end.
  auto child = platform::spawn_process(options);
  ASSERT_TRUE(child.ok());
  // An empty optional means that the process was still running when the 100 ms were over.
  EXPECT_FALSE(child->wait_for(100ms).value().has_value()) << "a hanging tool does not answer";
  // The fake hangs as long as its caller and the control folder exist, so the test has to end it
  // itself and then collect it with wait().
  ASSERT_TRUE(child->kill().ok());
  EXPECT_TRUE(child->wait().ok());
}

}  // namespace
}  // namespace corvane::testkit
