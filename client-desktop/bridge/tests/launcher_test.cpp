#include "bridge/launcher.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "app_context/app_context.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/testing/program_run.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_object_namespace.h"
#include "platform/testing/temp_folder.h"
#include "testkit/fake_broker.h"

namespace corvane::bridge {
namespace {

using testkit::FakeBroker;
using testkit::FakeBrokerAnswer;
using testkit::FakeBrokerRequest;

constexpr const char* kPipe = R"(\\.\pipe\corvane-link-cvcli-launcher-test)";

using BridgeRun = platform::testing::ProgramRun;

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The descriptor is written into this folder later, so it has to exist first. A failed
    // assertion here also keeps the test body from running.
    ASSERT_TRUE(platform::create_dir_all(data_dir_));
    env_.set("CORVANE_MACHINE_ROOT", (folder_.path() / "machine").string());
    // data_dir_ is built from this same "appdata" folder; the two must stay in step, or the
    // launcher looks for the descriptor in another place than the one serve_launch writes to.
    env_.set("APPDATA", (folder_.path() / "appdata").string());
    env_.set("CVCLI_AUTH_PROVIDER", "standalone");  // replaced for the tool
    // The stand-in for cvcli (tests/fixtures), copied here so that what it notes stays here.
    std::filesystem::copy_file(FAKE_CVCLI_BINARY, fake_cvcli_);
    ASSERT_TRUE(platform::set_permissions(fake_cvcli_, 0755));
  }

  // The broker comes up first, then its answer is set, and the descriptor is written last, so a
  // launcher that can read the descriptor finds a broker ready to reply. The handler reads broker_
  // and session_capability_ when a request arrives, so both must live as long as the broker
  // serves.
  void serve_launch() {
    broker_.emplace(kPipe);
    broker_->respond([this](const FakeBrokerRequest& r) {
      return FakeBrokerAnswer::launch(r, broker_->endpoint(), session_capability_);
    });
    // The bootstrap capability is made from 'b' and the session capability from 's', so a mix-up
    // of the two shows in the tool's output.
    testkit::write_test_descriptor(descriptor_, broker_->endpoint(), testkit::test_capability('b'));
  }

  BridgeRun run_bridge_binary(std::string_view input) {
    // Words are ignored (flags are refused: HelpVersionAndUnknownFlags...).
    return platform::testing::run_program(LINK_MCP_BINARY, {"ignored", "argument"}, input);
  }

  // Order matters: the paths below are computed from folder_, so it must be declared before them.
  // Destruction runs backwards, so the broker goes first, and the environment is put back before
  // the folder and the pipe namespace go.
  platform::testing::ScopedObjectNamespace pipes_;
  platform::testing::TempFolder folder_;
  platform::testing::ScopedEnv env_;
  std::filesystem::path data_dir_ = folder_.path() / "appdata" / "ai.corvane.vpn";
  std::filesystem::path descriptor_ = data_dir_ / "cvcli_broker.json";
  std::filesystem::path fake_cvcli_ = folder_.path() / "fake_cvcli.exe";
  std::string session_capability_ = testkit::test_capability('s');
  std::optional<FakeBroker> broker_;
};

TEST_F(LauncherTest, StartsTheToolWithTheLinkEnvironmentOnItsOwnStreamsAndReturnsItsExitCode) {
  serve_launch();
  env_.set("CORVANE_CVCLI_PATH", fake_cvcli_.string());
  const BridgeRun run = run_bridge_binary("hello\n");
  // 7 can only be the tool's own status here: the bridge's failures in these tests end in 1 and a
  // refused flag in 2.
  EXPECT_EQ(run.exit_code, 7) << run.err;
  // The comparison is exact, so a single line of the bridge's own on standard output would fail
  // it. It also shows "link" replacing the "standalone" provider set in SetUp.
  EXPECT_EQ(run.out, "args:mcp serve\nprovider:link\nendpoint:" + broker_->endpoint() + "\ncapability:" +
                         session_capability_ + "\ndescriptor:" + descriptor_.string() + "\nstdin:hello\n");
  EXPECT_EQ(run.err, "to stderr\n");
}

// A person's "--help" or "--version" is answered at once instead of waiting a minute for a
// broker, and a flag the bridge does not take is refused before it asks the broker or starts
// the tool.
TEST_F(LauncherTest, HelpVersionAndUnknownFlagsAreAnsweredWithoutAskingTheBroker) {
  serve_launch();
  env_.set("CORVANE_CVCLI_PATH", fake_cvcli_.string());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // The texts are compared as prefixes, so the usage text may go on after its first line. In the
  // last case a plain word stands before the flag: the word is skipped and the flag behind it is
  // still found and refused with 2.
  for (const auto& c : std::vector<Case>{
           {{"--help"}, 0, "Usage: corvane-link-mcp.exe\n", ""},
           {{"-h"}, 0, "Usage: corvane-link-mcp.exe\n", ""},
           {{"--version"}, 0, "corvane-link-mcp " + std::string(client::kAppVersion) + "\n", ""},
           {{"word", "--stdio"}, 2, "", "error: unknown flag '--stdio'\n\nUsage: corvane-link-mcp.exe\n"},
       }) {
    const BridgeRun run = platform::testing::run_program(LINK_MCP_BINARY, c.args, "");
    EXPECT_EQ(run.exit_code, c.code) << c.args.back();
    EXPECT_TRUE(run.out.starts_with(c.out)) << c.args.back() << ": " << run.out;
    EXPECT_TRUE(run.err.starts_with(c.err)) << c.args.back() << ": " << run.err;
  }
  // A working broker and tool were set up above, so an empty request list and no ".started" file
  // mean the bridge chose not to use them, not that it could not.
  EXPECT_TRUE(broker_->requests().empty());
  EXPECT_FALSE(platform::path_exists(fake_cvcli_.string() + ".started"));
}

TEST_F(LauncherTest, WithoutDescriptorGivesTheTimeOutTextAndNeverStartsTheTool) {
  env_.set("CORVANE_CVCLI_PATH", fake_cvcli_.string());
  ::testing::internal::CaptureStderr();
  // Called in this process so that the schedule can be cut to 3 attempts with 10 ms pauses; the
  // separate program would keep the default one.
  const int code = launcher_main(
      {SessionRequestTimings{3, std::chrono::milliseconds(10), std::chrono::milliseconds(200)}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "corvane-link-mcp: MCP launch timed out: Corvane Zuro is not running\n");
  EXPECT_FALSE(platform::path_exists(fake_cvcli_.string() + ".started"));
}

TEST_F(LauncherTest, UnusableCvcliPathIsRefusedAfterTheSessionWithoutShowingTheCapability) {
  serve_launch();
  // An empty value, a relative name, a folder and a path where nothing exists must all give the
  // same text. The exact comparison below also shows that the session capability, already received
  // by then, is not printed.
  for (const std::string& value : {std::string(), std::string("fake_cvcli"), folder_.path().string(),
                                   (folder_.path() / "missing").string()}) {
    SCOPED_TRACE(value);
    env_.set("CORVANE_CVCLI_PATH", value);
    ::testing::internal::CaptureStderr();
    const int code = launcher_main();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, "corvane-link-mcp: CORVANE_CVCLI_PATH must name an absolute cvcli binary\n");
  }
  // One request for each of the four values: the session is obtained before the path is judged,
  // and a refused path does not lead to another request.
  EXPECT_EQ(broker_->requests().size(), 4u);
}

TEST_F(LauncherTest, WithoutAPathTheCvcliBesideTheBridgeUnderItsProgramNameIsStarted) {
  // The bridge as installed: a copy in a folder of its own, with or without cvcli beside it.
  const std::filesystem::path installed = folder_.path() / "install";
  ASSERT_TRUE(platform::create_dir_all(installed));
  // CORVANE_CVCLI_PATH is not set in this test, so the tool is looked for beside the running
  // program; the copy needs a folder of its own to control what lies there.
  const std::filesystem::path bridge = installed / std::filesystem::path(LINK_MCP_BINARY).filename();
  std::filesystem::copy_file(LINK_MCP_BINARY, bridge);
  ASSERT_TRUE(platform::set_permissions(bridge, 0755));
  serve_launch();
  const BridgeRun missing = platform::testing::run_program(bridge.string(), {}, "");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "corvane-link-mcp: Managed cvcli binary is missing; reinstall Corvane Zuro\n");

  // This file is the only difference between the two runs, so the change from status 1 to the
  // tool's 7 comes from it alone.
  std::filesystem::copy_file(fake_cvcli_, installed / platform::program_file_name(kManagedCvcliStem));
  ASSERT_TRUE(platform::set_permissions(installed / platform::program_file_name(kManagedCvcliStem), 0755));
  const BridgeRun found = platform::testing::run_program(bridge.string(), {}, "hello\n");
  EXPECT_EQ(found.exit_code, 7) << found.err;
  EXPECT_TRUE(found.out.starts_with("args:mcp serve\n")) << found.out;
}

TEST_F(LauncherTest, AClosedErrorStreamEndsInTheErrorStatusNotABrokenPipeSignal) {
  serve_launch();
  env_.set("CORVANE_CVCLI_PATH", "fake_cvcli");  // refused: the error line goes to standard error
  platform::ProcessOptions options;
  options.program = LINK_MCP_BINARY;
  options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::StdioMode::pipe;
  auto child = platform::spawn_process(options);
  ASSERT_TRUE(child) << child.error().message();
  // On POSIX systems, writing to a pipe whose reading end is closed raises SIGPIPE, which by
  // default kills the process. The bridge must get past that and still return 1.
  child->stdout_pipe().close();
  child->stderr_pipe().close();
  child->stdin_pipe().close();
  auto status = child->wait_for(std::chrono::seconds(20));
  // Two layers are checked because both are dereferenced below: the wait itself may fail, or it
  // may bring no status within the 20 seconds.
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, std::nullopt) << (*status)->describe();
  EXPECT_EQ((*status)->code, 1) << (*status)->describe();
}

}  // namespace
}  // namespace corvane::bridge
