// The real cvcli program, started as a child process on a simulated machine of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cli_core/config.h"
#include "cli_core/machine_records.h"
#include "cvcli_process.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/testing/temp_folder.h"

namespace corvane::cvcli {
namespace {

using testing::ProcessRun;
using testing::run_program;

#ifdef _WIN32
// Asio's I/O completion port waits for its timers on a thread of its own.
constexpr std::uint32_t kTimerThreads = 1;
#else
// Feeds the thread bound in the MCP serving test: 3 + 0 = 3 threads here, 3 + 1 = 4 on Windows.
constexpr std::uint32_t kTimerThreads = 0;
#endif

// GoogleTest builds a new fixture object for each test, so each test starts from its own temporary
// folder and a config file written by one test is not seen by the next.
class CvcliBinaryTest : public ::testing::Test {
 protected:
  // The parameter `env` is taken by value because APPDATA is appended to it. With no extra
  // variables the child still gets two: CORVANE_MACHINE_ROOT, put first by run_program, and
  // APPDATA.
  ProcessRun cvcli(const std::vector<std::string>& args,
                   std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) const {
    env.emplace_back("APPDATA", appdata_.string());
    return run_program(CVCLI_BINARY, args, root_, env);
  }

  // The stream is a temporary, so the file is flushed and closed when the statement ends, before a
  // child can be started to read it. Binary mode keeps "\n" as one byte on Windows too.
  void write_config(const std::string& text) const {
    std::filesystem::create_directories(appdata_ / "CVCLI");
    std::ofstream(appdata_ / "CVCLI" / "config.toml", std::ios::binary) << text;
  }

  // Members are initialized in declaration order: root_ refers into folder_, and appdata_ is built
  // from root_. Moving folder_ below them would make them read an object that does not exist yet.
  platform::testing::TempFolder folder_;
  const std::filesystem::path& root_ = folder_.path();  // the child's machine root
  const std::filesystem::path appdata_ = root_ / "Roaming";
};

TEST_F(CvcliBinaryTest, AloneShowsRootHelpOnStandardErrorWithStatus2) {
  const ProcessRun run = cvcli({});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  // Usage lines name the program as it was invoked, with its extension where it has one.
  const std::string invoked = std::filesystem::path(CVCLI_BINARY).filename().string();
  // Only the beginning is compared, so adding a command does not break this test. The extension
  // matters on Windows, where the file name ends in .exe.
  EXPECT_TRUE(run.err.starts_with("集团 AI 工具统一命令行入口\n\nUsage: " + invoked + " <COMMAND>\n"))
      << run.err;

  const ProcessRun help = cvcli({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // The same text comes out both ways. What differs is the stream and the status: 2 on standard
  // error without arguments, 0 on standard output when help was asked for.
  EXPECT_EQ(help.out, run.err);
  EXPECT_EQ(help.err, "");
}

TEST_F(CvcliBinaryTest, VersionLine) {
  const ProcessRun run = cvcli({"--version"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "cvcli 0.5.7\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(CvcliBinaryTest, UnknownClosedListValueListsTheAllowedValues) {
  // 'OCR' differs from the allowed 'ocr' only in case, so this also pins that the values are
  // matched case-sensitively.
  const ProcessRun run = cvcli({"doctor", "--service", "OCR"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(
      run.err.starts_with("error: invalid value 'OCR' for '--service <SERVICE>'\n"
                          "  [possible values: all, core, ocr, asr]\n"))
      << run.err;
}

TEST_F(CvcliBinaryTest, ConfigShowPrintsTheDefaultsWithoutFileOrEnvironment) {
  const ProcessRun run = cvcli({"config", "show"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The expected text comes from the same serializer the test links, so a changed default needs no
  // edit here. The extra "\n" is the line end the command prints after it.
  EXPECT_EQ(run.out, serialize_config(Config::defaults()) + "\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(CvcliBinaryTest, ConfigPathPrintsThePathOfAnAbsentFile) {
  const ProcessRun run = cvcli({"config", "path"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, (appdata_ / "CVCLI" / "config.toml").string() + "\n");
  // Asking for the path must leave the disk alone: not even the CVCLI folder may appear.
  EXPECT_FALSE(std::filesystem::exists(appdata_ / "CVCLI"));

  // Without APPDATA the simulated machine's own roaming folder serves.
  const ProcessRun machine = run_program(CVCLI_BINARY, {"config", "path"}, root_);
  EXPECT_EQ(machine.exit_code, 0) << machine.err;
  // The line below cuts the last character as the newline, so this has to hold first or a part of
  // the path would be lost.
  ASSERT_TRUE(machine.out.ends_with("\n")) << machine.out;
  const std::filesystem::path printed(machine.out.substr(0, machine.out.size() - 1));
  // <root>/Users/<user name>/AppData/Roaming/CVCLI/config.toml, compared as a path.
  const std::filesystem::path relative = printed.lexically_relative(root_ / "Users");
  // Iterating a path yields its components: the user name, AppData, Roaming, CVCLI and
  // config.toml, which makes five. The computation is purely lexical, so it works although the
  // file does not exist.
  const std::vector<std::filesystem::path> parts(relative.begin(), relative.end());
  // An assertion that stops the test, because parts[0] is read below.
  ASSERT_EQ(parts.size(), 5u) << machine.out;
  // A leading ".." would mean that the printed path lies outside the Users folder of the simulated
  // machine.
  EXPECT_NE(parts[0], "..");
  EXPECT_EQ(relative, parts[0] / "AppData" / "Roaming" / "CVCLI" / "config.toml") << machine.out;
}

// The sample file that the format error points users to holds exactly the built-in values.
TEST_F(CvcliBinaryTest, ExampleConfigFileReadsAsTheDefaults) {
  std::ifstream example(CVCLI_EXAMPLE_CONFIG, std::ios::binary);
  ASSERT_TRUE(example);
  // Stream buffer iterators copy the raw bytes, whitespace included, so the child reads exactly
  // what the sample file holds.
  write_config(std::string(std::istreambuf_iterator<char>(example), std::istreambuf_iterator<char>()));
  const ProcessRun run = cvcli({"config", "show"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, serialize_config(Config::defaults()) + "\n");
}

TEST_F(CvcliBinaryTest, ConfigShowAppliesOverrides) {
  // " Test " is trimmed and lowercased to "test". "45s" and the blank OCR address are passed over
  // without an error, which is why `expected` keeps the defaults for both.
  const ProcessRun run = cvcli({"config", "show"}, {{"CVCLI_ENV", " Test "},
                                                    {"CVCLI_TIMEOUT_SECONDS", "45s"},
                                                    {"CVCLI_AUTH_CLIENT_ID", ""},
                                                    {"CVCLI_OCR_BASE_URL", "  "},
                                                    {"CVCLI_ASR_BASE_URL", "http://asr.test/asr"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  Config expected = Config::defaults();
  expected.environment = "test";
  expected.auth.client_id = "";
  expected.services.asr.base_url = "http://asr.test/asr";
  EXPECT_EQ(run.out, serialize_config(expected) + "\n");
}

TEST_F(CvcliBinaryTest, MalformedConfigFileIsAConfigurationError) {
  write_config("[network]\ntimeout_seconds = -1\n");
  // A valid override is set as well, to show that it does not hide the broken file.
  const ProcessRun run = cvcli({"config", "show"}, {{"CVCLI_ENV", "test"}});
  EXPECT_EQ(run.exit_code, 20);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "错误：配置文件格式不合法：TOML parse error at line 2, column 19\n"
            "  |\n"
            "2 | timeout_seconds = -1\n"
            "  |                   ^^\n"
            "invalid value: integer `-1`, expected u64\n"
            "\n"
            "建议：请参考 config.example.toml 修正配置\n"
            "错误码：CONFIG_INVALID\n");
}

// Signed out, the status command stops at the token, before any gateway request.
TEST_F(CvcliBinaryTest, ShortAndLongOcrStatusFormsAreTheSame) {
  // The machine root is new, so no login can be found there and both forms fail in the same way.
  const ProcessRun short_form = cvcli({"ocr-status", "T1"});
  const ProcessRun long_form = cvcli({"ocr", "status", "T1"});
  EXPECT_EQ(short_form.exit_code, 10);
  EXPECT_EQ(short_form.out, "");
  // Only the final code line is fixed here; the text before it is covered by comparing the two
  // forms with each other.
  EXPECT_TRUE(short_form.err.ends_with("错误码：AUTH_NOT_LOGGED_IN\n")) << short_form.err;
  EXPECT_EQ(short_form.err, long_form.err);
  EXPECT_EQ(short_form.exit_code, long_form.exit_code);
}

// The whole failure path of a command: error lines on standard error, nothing on standard
// output, the code's exit status.
TEST_F(CvcliBinaryTest, ExitStatusTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The status belongs to the single code, not to its prefix: AUTH_NOT_LOGGED_IN gives 10, while
  // AUTH_TOKEN_EXPIRED shares 1 with UNKNOWN_ERROR.
  const Case cases[] = {
      {{"AUTH_NOT_LOGGED_IN"}, 10}, {{"CONFIG_MISSING"}, 20},    {{"NET_TIMEOUT"}, 30},
      {{"FILE_READ_FAILED"}, 40},   {{"AUTH_TOKEN_EXPIRED"}, 1}, {{"UNKNOWN_ERROR"}, 1},
  };
  for (const auto& c : cases) {
    // A separate program takes the error code as its argument, so a failure can be produced
    // without arranging its real cause.
    const ProcessRun run = run_program(CVCLI_FAILING_COMMAND_BINARY, c.args, root_);
    EXPECT_EQ(run.exit_code, c.status) << c.args[0];
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(cvcli({"config", "path"}).exit_code, 0);

  const ProcessRun not_logged_in = run_program(CVCLI_FAILING_COMMAND_BINARY, {"AUTH_NOT_LOGGED_IN"}, root_);
  EXPECT_EQ(not_logged_in.err,
            "错误：测试失败：AUTH_NOT_LOGGED_IN\n建议：请按测试说明处理\n错误码：AUTH_NOT_LOGGED_IN\n");
  const ProcessRun with_request = run_program(
      CVCLI_FAILING_COMMAND_BINARY, {"AUTH_NOT_LOGGED_IN", "req_0123456789abcdef0123456789abcdef"}, root_);
  // A request number adds one line at the end of the message and leaves the status as it was.
  EXPECT_EQ(with_request.exit_code, 10);
  EXPECT_EQ(with_request.err,
            "错误：测试失败：AUTH_NOT_LOGGED_IN\n建议：请按测试说明处理\n错误码：AUTH_NOT_LOGGED_IN\n"
            "请求编号：req_0123456789abcdef0123456789abcdef\n");
}

TEST_F(CvcliBinaryTest, AClosedOutputPipeEndsInTheCommandStatusNotABrokenPipeSignal) {
  // `cvcli --help | true`: the reader is gone before cvcli writes.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"config", "show"}}) {
    // Names the round in a failure message, "--help" or "config", since both run the same checks.
    SCOPED_TRACE(args.front());
    platform::ProcessOptions options;
    options.program = CVCLI_BINARY;
    options.args = args;
    // The process is started by hand because run_program would read the pipe to its end, while
    // this test has to drop it unread.
    options.environment = platform::EnvironmentMode::clear;
    options.env = {{"CORVANE_MACHINE_ROOT", root_.string()}, {"APPDATA", appdata_.string()}};
    options.stdout_mode = platform::StdioMode::pipe;
    auto child = platform::spawn_process(options);
    ASSERT_TRUE(child) << child.error().message();
    // On POSIX systems, writing to a pipe without a reader raises SIGPIPE, which by default kills
    // the process. The child would then end with a signal and no exit code.
    child->stdout_pipe().close();
    auto status = child->wait_for(testing::kChildTimeout);
    // Two layers are checked: the wait itself worked, and the child ended within the time limit.
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->signal, std::nullopt) << (*status)->describe();
    EXPECT_EQ((*status)->code, 0) << (*status)->describe();
  }
}

TEST_F(CvcliBinaryTest, McpServeAnswersItsFirstRequestWithoutAWorkerPerProcessor) {
  // The main thread, the one runtime thread and the input reader: the other runtime threads and
  // the blocking workers start when calls need them.
  platform::ProcessOptions options;
  options.program = CVCLI_BINARY;
  options.args = {"mcp", "serve"};
  options.environment = platform::EnvironmentMode::clear;
  options.env = {{"CORVANE_MACHINE_ROOT", root_.string()}, {"APPDATA", appdata_.string()}};
  // The input pipe stays open until the threads are counted, which keeps the server running for
  // the query.
  options.stdin_mode = platform::StdioMode::pipe;
  options.stdout_mode = platform::StdioMode::pipe;
  auto child = platform::spawn_process(options);
  ASSERT_TRUE(child) << child.error().message();
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
      "\n";
  ASSERT_TRUE(child->stdin_pipe().write_all(initialize));
  std::string answer;
  char buffer[4096];
  // A read may return just a part of the line, so pieces are joined until the newline arrives. A
  // failed or empty read means that no answer can follow.
  while (answer.find('\n') == std::string::npos) {
    auto n = child->stdout_pipe().read(buffer);
    ASSERT_TRUE(n && *n > 0) << "no answer to initialize";
    answer.append(buffer, *n);
  }
  EXPECT_NE(answer.find(R"("id":1,"result")"), std::string::npos) << answer;
  // Asked only after the answer has arrived, so the count describes a server that has already
  // handled a request and not one still starting.
  auto entry = platform::query_process(static_cast<std::uint32_t>(child->pid()));
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_LE(entry->thread_count, 3u + kTimerThreads);
  // The end of its input is what tells the server to stop, and it must then leave with status 0.
  child->stdin_pipe().close();
  auto status = child->wait_for(testing::kChildTimeout);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 0) << (*status)->describe();
}

}  // namespace
}  // namespace corvane::cvcli
