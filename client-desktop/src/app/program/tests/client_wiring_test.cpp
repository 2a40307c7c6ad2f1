// The composed client's quit against a fake helper control pipe on a simulated machine: the
// tunnel is stopped through the helper, and "shutdown" follows only when no helper service is
// registered with the service manager. Also the command bodies this build registers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include "app/client_setup.h"
#include "app/tray_quit.h"
#include "client_wiring.h"
#include "fake_helper_pipe_server.h"
#include "helper_client/device_identity.h"
#include "machine_fixture.h"
#include "platform/service_manager.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_object_namespace.h"
#include "platform/testing/temp_folder.h"
#include "shell/testing/recording_app.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using shell::testing::RecordingApp;
using testing::FakeHelperPipeServer;
using testing::FakeReply;

// A stopped tunnel with its process cleanup confirmed. The same text serves as the reply to
// "ziti_stop" and, where that reply is lost, to "ziti_status".
constexpr std::string_view kStopAck =
    R"({"command_ok":true,"running":false,"lifecycle_busy":false,"network_enabled":false,"resolver_count":0,)"
    R"("process_cleanup_confirmed":true,"pid":null})";

// Runs the tray's quit with the subsystems that client_options() supplies, the same source main
// uses. The app is a recording one and the helper is a fake pipe server that each test creates, so
// the tests can compare the commands sent with the exit code.
class ComposedQuit : public testing::MachineFixture {
 protected:
  // The runtime state, the application state and the subsystems are put under management here,
  // before a test raises the quit event.
  ComposedQuit() {
    app_.states().manage_shared(std::make_shared<TrayRuntimeState>());
    app_.states().manage_shared(state_);
    auto subsystems = std::make_shared<ClientSubsystems>(client_options().subsystems);
    app_.states().manage_shared(subsystems);
  }
  // Raises the tray's quit event, waits for the exit request and returns the "cmd" of the helper's
  // recorded requests in their recorded order. After 10 seconds it stops waiting and returns what
  // was recorded, so a stuck quit shows up as a failed expectation in the test and not as a hang.
  std::vector<std::string> quit_and_wait(FakeHelperPipeServer& helper) {
    handle_tray_menu_event(app_, kTrayQuitItem);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!app_.exit_requested() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    std::vector<std::string> commands;
    for (const auto& request : helper.requests()) commands.push_back(Json::parse(request)["cmd"]);
    return commands;
  }
  // The helper that cooperates: it acknowledges the stop and the shutdown. Any other command gets
  // a closed connection instead of a reply line.
  static FakeReply answer(const std::string& request, std::size_t) {
    auto cmd = Json::parse(request)["cmd"];
    if (cmd == "ziti_stop") return FakeReply::line(std::string(kStopAck));
    if (cmd == "shutdown") return FakeReply::line(R"({"status":"shutdown","helper_pid":42})");
    return FakeReply::close();
  }
  // Declared in the derived fixture, so it is destroyed before the base fixture's members.
  RecordingApp app_;
};

TEST_F(ComposedQuit, AStandaloneHelperStopsTheTunnelAndIsAskedToShutDownThenTheClientExitsZero) {
  FakeHelperPipeServer helper(answer);
  auto commands = quit_and_wait(helper);
  // A quit that timed out fails here as well, because a missing exit request does not equal 0.
  EXPECT_EQ(app_.exit_requested(), 0);
  // The whole list is compared, so the order counts, and an extra "ziti_status" after an
  // acknowledged stop would fail the test.
  EXPECT_EQ(commands, (std::vector<std::string>{"ziti_stop", "shutdown"}));
}

TEST_F(ComposedQuit, AHelperInstalledAsAServiceIsLeftRunning) {
  auto manager = platform::ServiceManager::connect();
  ASSERT_TRUE(manager);
  platform::ServiceConfig config;
  config.binary_path = (app_dir_ / "corvane-vpn-helper.exe").string();
  // The service is created but not started by this test: being registered is enough for "shutdown"
  // to be left out.
  ASSERT_TRUE(manager->create_service(kHelperServiceName, config));
  FakeHelperPipeServer helper(answer);
  auto commands = quit_and_wait(helper);
  EXPECT_EQ(app_.exit_requested(), 0);
  EXPECT_EQ(commands, std::vector<std::string>{"ziti_stop"});
}

TEST_F(ComposedQuit, AStopWhoseAcknowledgementWasLostIsConfirmedByTheHelperStatus) {
  // "ziti_stop" is received but gets no answer, so the quit has to find out by "ziti_status"
  // whether the tunnel is down. The wait for the lost reply counts against the 10 seconds of
  // quit_and_wait.
  FakeHelperPipeServer helper([](const std::string& request, std::size_t) {
    auto cmd = Json::parse(request)["cmd"];
    if (cmd == "ziti_stop") return FakeReply::silent();
    if (cmd == "ziti_status") return FakeReply::line(std::string(kStopAck));
    return FakeReply::line(R"({"status":"shutdown","helper_pid":42})");
  });
  auto commands = quit_and_wait(helper);
  EXPECT_EQ(app_.exit_requested(), 0);
  // The status settles the matter: "ziti_stop" is not sent a second time, and "shutdown" still
  // follows.
  EXPECT_EQ(commands, (std::vector<std::string>{"ziti_stop", "ziti_status", "shutdown"}));
}

// Points the simulated machine and the user's profile into `folder`.
void use_machine_and_profile_in(platform::testing::ScopedEnv& env, const std::filesystem::path& folder) {
  // The values are set through the caller's `env`, so they last as long as that object and not
  // just for this call.
  env.set("CORVANE_MACHINE_ROOT", (folder / "machine").string());
  env.set("USERPROFILE", (folder / "profile").string());
  env.set("APPDATA", (folder / "profile" / "Roaming").string());
  env.set("LOCALAPPDATA", (folder / "profile" / "Local").string());
}

// An application state holding a primary sign-in that has not expired.
std::shared_ptr<AppState> signed_in_state() {
  auto state =
      make_app_state({}, make_token_cell(), make_token_cell(), make_settings_cell({}), nullptr, nullptr);
  **state->access_token_cell->lock() = TokenRecord{"token", 4102444800};
  return state;
}

// Runs a command's task body to its end on a private io_context; nothing when it never answered.
std::optional<Result<OrderedJson>> run_task(const RegisteredCommand& command, const CommandContext& context) {
  // The two layers of the result mean different things: an empty optional says the body never
  // finished, while a Result holding an error says it finished and failed.
  boost::asio::io_context io;
  std::optional<Result<OrderedJson>> answer;
  // The call is built before the coroutine awaits it: GCC 12 destroys temporaries of a co_await
  // expression's arguments too early.
  auto call = command.task_body(context, CommandArgs{});
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { answer.emplace(co_await std::move(call)); },
      boost::asio::detached);
  // run() returns once the context has no work left, so a body that waits on something outside
  // this context leaves `answer` empty.
  io.run();
  return answer;
}

TEST(ComposedCommands, GetHostnameAnswersTheDeviceName) {
  auto registry = make_core_command_registry();
  ASSERT_TRUE(register_client_commands(*registry));
  const RegisteredCommand* hostname = registry->find("get_hostname");
  ASSERT_TRUE(hostname);
  RecordingApp app;
  // The command is run without an application state: the second field, which other tests fill with
  // one, is null here.
  CommandContext context{&app, nullptr, nullptr};
  auto answer = hostname->inline_body(context, CommandArgs{});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, device_name());
}

TEST(ComposedCommands, TheLinkBrokerIsComposed) {
  auto registry = make_core_command_registry();
  ASSERT_TRUE(register_client_commands(*registry));
  EXPECT_NE(registry->find("complete_token_request"), nullptr);
  const ClientOptions options = client_options();
  // Checks that both hooks are filled in; neither is called, so no broker is started.
  EXPECT_TRUE(options.subsystems.link_broker.new_state && options.subsystems.link_broker.start);
}

TEST(ComposedCommands, TheDiagnosticsCommandsAreComposed) {
  auto registry = make_core_command_registry();
  ASSERT_TRUE(register_client_commands(*registry));
  // Only the registration is checked. The bodies are not run, and a missing one is reported by its
  // name.
  for (const char* name :
       {"diagnose_connection_failure", "export_connection_diagnostics", "record_client_failure"}) {
    EXPECT_NE(registry->find(name), nullptr) << name;
  }
}

TEST(ComposedCommands, AnExpiredSignInMovesTheGenerationAndClearsTheCredentials) {
  // Declared before `env`, so the environment is restored first and the folder goes last.
  platform::testing::TempFolder folder;
  platform::testing::ScopedEnv env;
  use_machine_and_profile_in(env, folder.path());
  auto registry = make_core_command_registry();
  ASSERT_TRUE(register_client_commands(*registry));
  const RegisteredCommand* clear = registry->find("clear_expired_primary_login");
  ASSERT_TRUE(clear);
  auto state = signed_in_state();
  RecordingApp app;
  auto answer = run_task(*clear, CommandContext{&app, state, nullptr});
  ASSERT_TRUE(answer && answer->ok()) << (answer && !answer->ok() ? answer->error().message() : "no answer");
  EXPECT_TRUE((**answer).is_null());
  // The new state's generation is expected to go from 0 to 1, so clearing the login counts as
  // exactly one change.
  EXPECT_EQ(state->auth_generation.load(), 1u);
  EXPECT_FALSE(**state->access_token_cell->lock());
  // Clearing must leave a record on disk, found under the redirected APPDATA and not in the real
  // profile.
  EXPECT_TRUE(
      platform::path_exists(folder.path() / "profile" / "Roaming" / "ai.corvane.vpn" / "primary_login.v1"));
}

TEST(ComposedCommands, LogoutIsComposedWithTheIdentityResetThroughTheHelper) {
  platform::testing::TempFolder folder;
  platform::testing::ScopedObjectNamespace objects;  // no helper answers in here
  platform::testing::ScopedEnv env;
  use_machine_and_profile_in(env, folder.path());
  auto registry = make_core_command_registry();
  ASSERT_TRUE(register_client_commands(*registry));
  const RegisteredCommand* logout = registry->find("logout");
  const RegisteredCommand* in_progress = registry->find("logout_in_progress");
  // Both must be found before use: "logout" is run through its task body, "logout_in_progress"
  // through its inline body.
  ASSERT_TRUE(logout && in_progress);
  const ClientOptions options = client_options();
  EXPECT_TRUE(options.subsystems.revoke_watcher && options.subsystems.auth_refresh_monitor);

  auto state = signed_in_state();
  RecordingApp app;
  auto answer = run_task(*logout, CommandContext{&app, state, nullptr});
  // The local session is gone; the helper, absent here, could not confirm the reset.
  ASSERT_TRUE(answer && !answer->ok());
  // Only the beginning is compared, since the text in the parentheses gives the particular cause.
  EXPECT_TRUE(answer->error().message().starts_with(
      "Local session was cleared, but privileged VPN cleanup needs attention: Unable to confirm tunnel and "
      "identity cleanup ("))
      << answer->error().message();
  EXPECT_FALSE(**state->access_token_cell->lock());
  // A logout whose helper part failed still counts as completed, because the local session has
  // ended.
  EXPECT_EQ(state->completed_logouts.load(), 1u);
  auto probe = in_progress->inline_body(CommandContext{&app, state, nullptr}, CommandArgs{});
  ASSERT_TRUE(probe);
  // The in-progress mark must be released on the error path too, or the probe would go on
  // reporting a running logout.
  EXPECT_EQ(*probe, false);
}

}  // namespace
}  // namespace corvane::client
