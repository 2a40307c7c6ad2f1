/*
 * Starts the installed fake as a real child process and checks what can be seen from outside: exit
 * codes, run records, the log file, the identity written by enrolment and the event pipe. Each
 * test installs into its own temporary folder and writes its script before it starts the program,
 * because the program reads the script once at startup. Runs that should end by themselves go
 * through run_fake, while the pipe test keeps its child running and kills it at the end.
 */
#include "testkit/fake_tunnel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/random.h"
#include "platform/file_system.h"
#include "platform/named_pipe.h"
#include "platform/process.h"
#include "platform/testing/owned_object_namespace.h"
#include "platform/testing/temp_folder.h"

namespace corvane::testkit {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
};

// Gives -1 when the program cannot be started and -2 when five seconds bring no exit code. Both
// differ from the codes the tests expect, so a failed check shows which of these happened.
int run_fake(const FakeTunnel& tunnel, std::vector<std::string> args) {
  platform::ProcessOptions options;
  options.program = tunnel.program();
  options.args = std::move(args);
  auto child = platform::spawn_process(options);
  if (!child) return -1;
  auto status = child->wait_for(std::chrono::milliseconds(5000));
  if (!status || !*status || !(*status)->code) return -2;
  return *(*status)->code;
}

TEST(FakeTunnel, RefusesWhatTheRealProgramRefusesAndRecordsEveryRun) {
  platform::testing::TempFolder folder;
  auto tunnel = FakeTunnel::install(folder.path()).value();
  const fs::path identity = folder.path() / "id.json";
  ASSERT_TRUE(platform::write_file(identity, "{}"));
  // Without an exit code the two valid runs below would go on until terminated, and run_fake would
  // give -2 instead of 0.
  ASSERT_TRUE(tunnel.script({.exit_code = 0}));

  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // The order matters: the checks after the loop pick case 7, the accepted run with a DNS range,
  // by its index.
  const std::vector<Case> cases{
      {{}, 1},
      {{"start"}, 1},
      {{"run"}, 1},
      {{"run", "--identity"}, 1},
      {{"run", "--identity", (folder.path() / "missing.json").string()}, 1},
      {{"run", "--identity", identity.string(), "--bogus", "1"}, 1},
      {{"run", "--identity", identity.string(), "--dns-ip-range", "100.64.10.1"}, 1},
      {{"run", "--identity", identity.string(), "--dns-ip-range", "100.64.10.1/24"}, 0},
      {{"run", "-i", identity.string()}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(run_fake(tunnel, c.args), c.code) << ::testing::PrintToString(c.args);
  auto runs = tunnel.runs().value();
  // The program writes its record before it judges the arguments, so the seven refused runs count
  // as well.
  ASSERT_EQ(runs.size(), cases.size());
  EXPECT_EQ(runs[7].args, cases[7].args);
  EXPECT_EQ(runs[7].program, tunnel.program().string());
}

TEST(FakeTunnel, CarriesTheCapabilityMarkerAndWritesItsLog) {
  platform::testing::TempFolder folder;
  auto tunnel = FakeTunnel::install(folder.path()).value();
  auto bytes = platform::read_file_bounded(tunnel.program(), 256 * 1024 * 1024).value();
  EXPECT_NE(bytes.find("CORVANE_ZITI_WINDOWS_UNICODE_PATHS=1"), std::string::npos);

  const fs::path identity = folder.path() / "id.json";
  ASSERT_TRUE(platform::write_file(identity, "{}"));
  ASSERT_TRUE(tunnel.script({.log_lines = {"router connected"}, .exit_code = 3}));
  // The log is written before the exit timer starts, so it is complete once the exit code is here.
  EXPECT_EQ(run_fake(tunnel, {"run", "--identity", identity.string()}), 3);
  EXPECT_EQ(platform::read_file_bounded(tunnel.log_file(), 4096).value(), "router connected\n");
}

TEST(FakeTunnel, EnrollWritesTheIdentity) {
  platform::testing::TempFolder folder;
  auto tunnel = FakeTunnel::install(folder.path()).value();
  const fs::path jwt = folder.path() / "token.jwt";
  const fs::path identity = folder.path() / "out.json";
  ASSERT_TRUE(platform::write_file(jwt, "eyJ.fake"));
  // The script is still the one from install(), which has no exit code, so enrolment goes straight
  // through.
  EXPECT_EQ(run_fake(tunnel, {"enroll", "--jwt", jwt.string(), "--identity", identity.string()}), 0);
  EXPECT_TRUE(platform::path_exists(identity));
  EXPECT_EQ(run_fake(tunnel, {"enroll", "--jwt", jwt.string()}), 1);
}

TEST(FakeTunnel, ServesTheEventPipeWithTheStatusLineFirst) {
  platform::testing::TempFolder folder;
  platform::testing::OwnedObjectNamespace objects("ft-" + random_hex(6));
  auto tunnel = FakeTunnel::install(folder.path()).value();
  const fs::path identity = folder.path() / "id.json";
  ASSERT_TRUE(platform::write_file(identity, "{}"));
  ASSERT_TRUE(tunnel.script(
      {.event_status = R"({"Op":"status"})", .events = {R"({"Op":"controller","Action":"connected"})"}}));
  platform::ProcessOptions options;
  options.program = tunnel.program();
  options.args = {"run", "--identity", identity.string()};
  auto child = platform::spawn_process(options).value();

  boost::asio::io_context io;
  auto read_events = [&]() -> boost::asio::awaitable<std::string> {
    auto executor = co_await boost::asio::this_coro::executor;
    // The child creates the pipe some time after it starts, so opening is retried up to 400 times,
    // 5 ms apart, about two seconds in all.
    for (int i = 0; i < 400; ++i) {
      auto stream = platform::open_pipe(executor, kFakeTunnelEventPipe);
      if (stream) {
        std::string text;
        std::array<char, 256> buffer{};
        // Reads until both lines are in, since one read may bring part of a line or several.
        // Waiting for the end of the stream would hang, as the server keeps the connection open.
        while (std::count(text.begin(), text.end(), '\n') < 2) {
          auto n = co_await stream->read_some(buffer);
          if (!n || *n == 0) break;
          text.append(buffer.data(), *n);
        }
        co_return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    co_return std::string();
  };
  auto future = boost::asio::co_spawn(io, read_events(), boost::asio::use_future);
  // Returns once the coroutine has finished, so the future is ready when get() is called.
  io.run();
  EXPECT_EQ(future.get(), "{\"Op\":\"status\"}\n{\"Op\":\"controller\",\"Action\":\"connected\"}\n");
  (void)child.kill();
}

}  // namespace
}  // namespace corvane::testkit
