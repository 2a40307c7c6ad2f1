// The helper administration commands on a simulated machine: the one-at-a-time frame, the
// elevated runs' failure texts, the update's wait for the service's own helper, and shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fake_helper_pipe_server.h"
#include "helper_admin_commands/helper_admin_commands.h"
#include "helper_client/helper_components.h"
#include "helper_client/helper_ownership.h"
#include "helper_client/helper_pipe_client.h"
#include "machine_fixture.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/testing/eventually.h"
#include "shell/testing/recording_app.h"
#include "testkit/fake_tunnel.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeHelperPipeServer;
using testing::FakeReply;

// Runs the registered helper administration commands end to end and checks what they leave behind.
// Each test first arranges the machine: files beside the client, scripted answers for PowerShell,
// a registered service or a fake pipe server. It then starts a command by name on the runtime's io
// context and waits on a future for its result. The checks compare exact error texts, the started
// tools, the requests on the pipe, and the shared state: the admin gate, the tunnel operation lock
// and the VPN state. Shortened durations keep the timeout paths quick.
class HelperAdminCommands : public testing::MachineFixture {
 protected:
  HelperAdminCommands() { EXPECT_TRUE(register_helper_admin_commands(registry_).ok()); }

  // Starts the registered command as the dispatcher would; the answer arrives on the future.
  std::future<Result<OrderedJson>> start(std::string_view name) {
    const RegisteredCommand* command = registry_.find(name);
    EXPECT_NE(command, nullptr) << name;
    CommandContext context;
    context.app = &app_;
    context.state = state_;
    // Shared because start returns while the command may still be waiting: the coroutine holds its
    // own reference. If the body threw, the last reference would go without a value and get()
    // would throw instead of blocking.
    auto promise = std::make_shared<std::promise<Result<OrderedJson>>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        runtime_.io(),
        [](boost::asio::awaitable<Result<OrderedJson>> body,
           std::shared_ptr<std::promise<Result<OrderedJson>>> p) -> boost::asio::awaitable<void> {
          // The lambda captures nothing and takes both objects as parameters, which live in the
          // coroutine frame. Captures would die with the temporary lambda at the end of the
          // co_spawn statement, while the coroutine may still be running.
          p->set_value(co_await std::move(body));
        }(command->task_body(context, CommandArgs{}), promise),
        boost::asio::detached);
    return future;
  }
  // Blocks the test thread until the command ends, so a command that waits for a later step of the
  // same test must go through start instead.
  Result<OrderedJson> call(std::string_view name) { return start(name).get(); }

  // The shipped set beside the client (the real helper program), with PowerShell running the
  // client's elevation script as Windows would after consent.
  void ship_real_helper() {
    ASSERT_TRUE(std::filesystem::copy_file(CORVANE_HELPER_PATH, app_dir_ / std::string(kHelperExeName)));
    ship_companions();
    ASSERT_TRUE(tools_->script_elevated_install().ok());
  }
  // The tunnel program and Wintun beside the client, without which no install or update starts.
  void ship_companions() {
    ASSERT_TRUE(testkit::FakeTunnel::install(app_dir_).ok());
    ASSERT_TRUE(platform::write_file(app_dir_ / std::string(kWintunName), "wintun").ok());
  }

  CommandRegistry registry_;
  shell::testing::RecordingApp app_;
  // Declared last, so it is destroyed before the app and the registry, and the short durations
  // cover the whole test body.
  ScopedHelperAdminTimings admin_timings_{HelperAdminTimings{.reinstall_stop_limit = 300ms,
                                                             .reinstall_shutdown_limit = 100ms,
                                                             .reinstall_settle = 10ms,
                                                             .reinstall_pause = 10ms,
                                                             .shutdown_exit_rounds = 15,
                                                             .shutdown_exit_poll = 20ms,
                                                             .shutdown_status_limit = 250ms}};
};

TEST_F(HelperAdminCommands, ASecondElevatedCommandIsRefusedAtOnceEvenWhileTheFirstWaits) {
  // A connect holds the tunnel operation lock: the first command takes its permit and waits.
  auto connect = state_->tunnel_operation_lock->try_acquire();
  ASSERT_TRUE(connect);
  auto first = start("reset_privileged_helper");
  // start returns before the coroutine has necessarily run. Without this wait of up to about one
  // second (200 rounds of 5 ms), a command of the loop below could win the permit and then block
  // on the lock this thread holds.
  for (int i = 0; i < 200 && !state_->helper_admin_gate->is_held(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(state_->helper_admin_gate->is_held());
  for (const char* name : {"install_privileged_helper", "uninstall_privileged_helper",
                           "reset_privileged_helper", "clean_reinstall_helper", "update_helper_binary"}) {
    // That call returns at all is part of the check: the tunnel lock is still held here, so a
    // command that waited for it before looking at the gate would never finish.
    EXPECT_EQ(call(name).error().message(), "HELPER_ADMIN_OPERATION_IN_PROGRESS") << name;
  }
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout) << "the first still waits for the connect";
  // Must come before first.get(), which would otherwise wait forever. The first command then goes
  // on and fails at its next need, the helper program, which is not beside the client.
  connect->release();
  EXPECT_EQ(first.get().error().message(), "helper binary not located: Helper binary not found at " +
                                               (app_dir_ / "corvane-vpn-helper.exe").string());
  EXPECT_FALSE(state_->helper_admin_gate->is_held());
  EXPECT_FALSE(state_->tunnel_operation_lock->is_held());
  EXPECT_TRUE(tools_->calls().value().empty()) << "nothing was started";
  // Neither query takes the locks.
  ASSERT_TRUE(tools_->script("powershell.exe", {}, testkit::FakeToolAnswer{}).ok());
  // With the permit taken here, a query that needed it would return the in-progress error instead
  // of a value.
  auto held = state_->helper_admin_gate->try_acquire();
  EXPECT_EQ(call("is_helper_installed").value(), OrderedJson(false));
  // With no helper beside the client the answer is true, not an error.
  EXPECT_EQ(call("is_helper_outdated_cmd").value(), OrderedJson(true));
}

TEST_F(HelperAdminCommands, AHungElevatedHelperEndsWithTheScriptsTimeOutText) {
  // The helper never exits by itself, so only the elevation script's own wait can end the run.
  scripted_program(app_dir_ / "corvane-vpn-helper.exe", {}, testkit::FakeToolAnswer{.hang = true});
  ship_companions();
  ASSERT_TRUE(tools_->script("powershell.exe", {{.answer = {.run_elevation_script = true}}}).ok());
  auto timings = testing::short_timings();
  // The default is 180 seconds, below the 190 seconds allowed for the whole run, so that the
  // script can report exit code 124 and its text before the outer limit cuts it off.
  timings.elevated_script_wait = 200ms;
  ScopedHelperClientTimings short_script{timings};

  EXPECT_EQ(
      call("reset_privileged_helper").error().message(),
      "Windows helper reset failed (exit=exit code: 124): stderr=Elevated helper operation timed out and was "
      "terminated");
  // The update starts the service again and tells how that went (no service is registered here).
  const std::string update = call("update_helper_binary").error().message();
  const std::string head =
      "Windows helper update failed (exit=exit code: 124): stderr=Elevated helper operation timed out and "
      "was "
      "terminated; service recovery=";
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // recovery text after it is not pinned down.
  EXPECT_EQ(update.rfind(head, 0), 0u) << update;
  EXPECT_GT(update.size(), head.size());
  EXPECT_NE(update.substr(head.size()), "ok");
}

TEST_F(HelperAdminCommands, AnUpdateEndsOnceTheServicesOwnHelperAnswersWithCurrentComponents) {
  ship_real_helper();
  auto updated = call("update_helper_binary");
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(*updated, OrderedJson(nullptr));
  auto status = platform::ServiceManager::connect()->open_service(kHelperServiceName)->query_status().value();
  // State 4 is SERVICE_RUNNING.
  EXPECT_EQ(status.current_state, 4u);
  auto reply = runtime_.run(helper_ipc_request_with_peer("status"));
  ASSERT_TRUE(reply);
  // The pipe's server process, as the operating system reports it, must be the process the service
  // manager started; a good answer from any other process would not do.
  EXPECT_EQ(reply->server_pid, status.process_id);
  EXPECT_EQ(call("is_helper_installed").value(), OrderedJson(true));
  EXPECT_EQ(call("is_helper_outdated_cmd").value(), OrderedJson(false));
}

TEST_F(HelperAdminCommands, AnUpdateWhosePipeStaysWithAnotherProcessTimesOut) {
  // The installer succeeds and the service starts, but an old standalone helper keeps the pipe
  // and answers for itself: the service's process never answers.
  ASSERT_TRUE(platform::write_file(app_dir_ / "corvane-vpn-helper.exe", "helper").ok());
  ship_companions();
  ASSERT_TRUE(tools_->script("powershell.exe", {}, testkit::FakeToolAnswer{}).ok());
  platform::ServiceConfig config;
  config.binary_path = CORVANE_TEST_SERVICE_PATH;
  config.arguments = {std::string(kHelperServiceName), "normal"};
  ASSERT_TRUE(platform::ServiceManager::connect()->create_service(kHelperServiceName, config).ok());
  FakeHelperPipeServer old_helper([](const std::string& request, std::size_t) {
    if (request.empty()) return FakeReply::close();
    // A well-formed idle status, so the update cannot fail on the reply itself; what is wrong is
    // that the test program serves the pipe, not the service's process.
    return FakeReply::line(R"({"status":"idle","helper_pid":1})");
  });
  auto timings = testing::short_timings();
  // This budget appears in the expected text as "1 seconds" and is the lower bound of the elapsed
  // time below; change the three together.
  timings.readiness_budget = 1000ms;
  ScopedHelperClientTimings short_wait{timings};
  const auto started = std::chrono::steady_clock::now();
  auto updated = call("update_helper_binary");
  ASSERT_FALSE(updated);
  // On a busy machine the last probe may still be running when the budget ends; it is then named.
  const std::string base = "Windows helper updated but IPC did not become ready within 1 seconds";
  EXPECT_THAT(updated.error().message(),
              ::testing::AnyOf(base, base + "; last SCM ownership error: final ownership/version probe "
                                            "exhausted the remaining readiness budget"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_GE(old_helper.connections(), 2u) << "the wait asked again and again";
  auto status = platform::ServiceManager::connect()->open_service(kHelperServiceName)->query_status().value();
  EXPECT_EQ(status.current_state, 4u) << "the service was started";
}

TEST_F(HelperAdminCommands, ACleanReinstallAsksTheHelperToStopThenRemovesBeforeItInstalls) {
  // A helper that takes the two requests without answering; nothing is registered or shipped.
  FakeHelperPipeServer helper([](const std::string& request, std::size_t) {
    return request.empty() ? FakeReply::close() : FakeReply::silent();
  });
  auto reinstalled = call("clean_reinstall_helper");
  ASSERT_FALSE(reinstalled);
  EXPECT_EQ(reinstalled.error().message(),
            "Helper binary not found at " + (app_dir_ / "corvane-vpn-helper.exe").string())
      << "the removal had nothing to do; the install needs the shipped helper";
  // The presence probes connect without a word.
  std::vector<std::string> requests;
  (void)platform::testing::eventually([&] {
    // Read afresh in each round, because the command may return before the fake server has
    // recorded the last request. Wordless probes are dropped so that they don't count towards the
    // two.
    requests = helper.requests();
    std::erase(requests, std::string());
    return requests.size() >= 2;
  });
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], "{\"cmd\":\"ziti_stop\"}\n");
  // Compared with the last entry and not the second, so further requests between the stop and the
  // shutdown are tolerated.
  EXPECT_EQ(requests.back(), "{\"cmd\":\"shutdown\"}\n");
  // The install failed on the missing program before it started PowerShell, and the removal
  // started nothing either.
  EXPECT_TRUE(tools_->calls().value().empty());
}

TEST_F(HelperAdminCommands, ShutdownWithoutAnyHelperFailsAndMarksTheError) {
  auto stopped = call("shutdown_helper");
  ASSERT_FALSE(stopped);
  // Only the prefix is fixed; the rest is the pipe failure's own text.
  EXPECT_EQ(stopped.error().message().rfind("Helper shutdown request failed: ", 0), 0u)
      << stopped.error().message();
  auto vpn = state_->vpn_state.lock().value();
  EXPECT_EQ(vpn->status, VpnStatus::Error);
  EXPECT_EQ(vpn->error, stopped.error().message());
  // The error is stored in the VPN state, but no event goes to the web interface.
  EXPECT_TRUE(app_.delivered().empty());
}

TEST_F(HelperAdminCommands, AStandaloneHelperThatLeavesOnShutdownIsConfirmedGone) {
  // The marker names a process that is not the helper (a reused id): it is never taken for it.
  ASSERT_TRUE(platform::create_dir_all(helper_pid_file_path().parent_path()).ok());
  // The test's own process id is sure to belong to a live process with another image. A command
  // that trusted the marker alone would take the test program for the helper.
  ASSERT_TRUE(
      platform::write_file(helper_pid_file_path(), std::to_string(platform::current_process_id())).ok());
  FakeHelperPipeServer helper([](const std::string& request, std::size_t) {
    if (request.find("shutdown") == std::string::npos) return FakeReply::close();
    FakeReply reply = FakeReply::line(R"({"status":"shutdown"})");
    // The pipe vanishes after this reply, which stands in for the helper's exit. Without it the
    // old helper would still be found on the pipe.
    reply.stop_serving = true;
    return reply;
  });
  {
    // The inner scope gives the lock back before the command runs, since the command has to change
    // this same state.
    auto vpn = state_->vpn_state.lock().value();
    vpn->status = VpnStatus::Connected;
    vpn->tunnel_ip = "100.64.0.2";
    vpn->device_id = "dev";
  }
  auto stopped = call("shutdown_helper");
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(helper.requests_when(1).front(), "{\"cmd\":\"shutdown\"}\n");
  EXPECT_FALSE(platform::path_exists(helper_pid_file_path())) << "the state files are removed";
  auto vpn = state_->vpn_state.lock().value();
  EXPECT_EQ(vpn->status, VpnStatus::Disconnected);
  EXPECT_FALSE(vpn->tunnel_ip.has_value());
  // Only the connection's own fields are reset: the tunnel address goes, while the device id set
  // above stays.
  EXPECT_EQ(vpn->device_id, "dev");
  // Fatal on purpose, because the next line reads the first element.
  ASSERT_EQ(app_.delivered().size(), 1u);
  EXPECT_NE(app_.delivered()[0].find("vpn://state"), std::string::npos);
}

}  // namespace
}  // namespace corvane::client
