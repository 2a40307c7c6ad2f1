// ensure_helper_running against the real helper program under the service-manager stand-in: the
// shipped component set staged beside the client, the fake PowerShell running the elevation
// script (the helper's own --install), and a fake pipe owner where one is needed.
#include <gtest/gtest.h>

#include "fake_helper_pipe_server.h"
#include "helper_client/ensure_helper_running.h"
#include "helper_client/helper_install.h"
#include "helper_client/helper_pipe_client.h"
#include "helper_client/helper_requests.h"
#include "machine_fixture.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/testing/eventually.h"
#include "platform/user_accounts.h"
#include "testkit/fake_tunnel.h"
#ifndef _WIN32
#include <sys/stat.h>

#include <iostream>

#include "platform/environment.h"
#include "platform/named_pipe.h"
#include "platform/testing/standard_user.h"
#endif

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeHelperPipeServer;
using testing::FakeReply;

class EnsureHelperRunningTest : public testing::MachineFixture {
 protected:
  EnsureHelperRunningTest() {
    // The shipped component set beside the client: the real helper program, the tunnel program
    // and the Wintun library, which the helper's --install places and registers.
    EXPECT_TRUE(std::filesystem::copy_file(CORVANE_HELPER_PATH, app_dir_ / std::string(kHelperExeName)));
    EXPECT_TRUE(testkit::FakeTunnel::install(app_dir_).ok());
    EXPECT_TRUE(platform::write_file(app_dir_ / std::string(kWintunName), "wintun").ok());
    // The system tools the install runs (any other call fails loudly); PowerShell runs the
    // client's elevation script.
    EXPECT_TRUE(tools_->script_elevated_install().ok());
  }

  std::optional<platform::ServiceStatusProcess> service_status() {
    auto manager = platform::ServiceManager::connect().value();
    auto service = manager.open_service(kHelperServiceName);
    if (!service) return std::nullopt;
    return service->query_status().value();
  }

  platform::ServiceHandle register_service(const std::string& program, std::vector<std::string> arguments) {
    auto manager = platform::ServiceManager::connect().value();
    platform::ServiceConfig config;
    config.binary_path = program;
    config.arguments = std::move(arguments);
    return manager.create_service(kHelperServiceName, config).value();
  }

  // The process that serves the pipe now.
  std::uint32_t pipe_server_pid() {
    auto reply = runtime_.run(helper_ipc_request_with_peer("status"));
    return reply ? reply->server_pid : 0;
  }
};

TEST_F(EnsureHelperRunningTest, NotInstalledIsInstalledElevatedAndTheServiceAnswers) {
  ScopedHelperClientTimings patient(testing::patient_timings());
  auto ensured = runtime_.run(ensure_helper_running(*state_));
  ASSERT_TRUE(ensured.ok()) << ensured.error().message();
  auto status = service_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->current_state, 4u);
  EXPECT_EQ(pipe_server_pid(), status->process_id) << "the service's own process answers";

  auto calls = tools_->calls_of("powershell.exe").value();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].args.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(calls[0].args.begin(), calls[0].args.begin() + 3)),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
  EXPECT_NE(calls[0].args[3].find("-FilePath '" + (app_dir_ / "corvane-vpn-helper.exe").string() +
                                  "' -ArgumentList '--install' -Verb RunAs"),
            std::string::npos)
      << calls[0].args[3];
  EXPECT_EQ(state_->vpn_state.lock().value()->status, VpnStatus::Disconnected);

  // The helper's own install placed the shipped set and the service runs the placed copy.
  const std::filesystem::path installed = installed_components_dir() / std::string(kHelperExeName);
  auto record = platform::ServiceManager::connect()->open_service(kHelperServiceName)->query_config();
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(record->config.binary_path, installed.string());
  EXPECT_EQ(
      platform::read_file_bounded(installed_components_dir() / std::string(kWintunName), 100).value_or(""),
      "wintun");
  EXPECT_FALSE(helper_components_outdated().value()) << "the placed set matches the shipped one";

  // Already running and answering from its own process: nothing more is done.
  ASSERT_TRUE(runtime_.run(ensure_helper_running(*state_)).ok());
  EXPECT_EQ(tools_->calls_of("powershell.exe").value().size(), 1u);
  EXPECT_EQ(service_status()->process_id, status->process_id);
}

TEST_F(EnsureHelperRunningTest, AnAnswerFromAnotherProcessLeadsToStopAndStart) {
  // The readiness wait runs out while the impostor answers; every other wait only bounds what is
  // bound to happen, however loaded the machine.
  HelperClientTimings timings = testing::patient_timings();
  timings.readiness_budget = testing::short_timings().readiness_budget;
  ScopedHelperClientTimings answered_by_another(timings);
  std::optional<ScopedHelperClientTimings> answered_by_the_helper;

  // The service runs, but another process owns the pipe and even claims the service's pid.
  auto service = register_service(CORVANE_TEST_SERVICE_PATH, {std::string(kHelperServiceName), "normal"});
  ASSERT_TRUE(service.start().ok());
  std::uint32_t service_pid = 0;
  ASSERT_TRUE(platform::testing::eventually(
      [&] {
        auto status = service.query_status().value();
        if (status.current_state == 4) service_pid = status.process_id;
        return service_pid != 0;
      },
      20ms));
  const std::filesystem::path installed = installed_components_dir() / std::string(kHelperExeName);
  ASSERT_TRUE(platform::create_dir_all(installed.parent_path()));
  ASSERT_TRUE(std::filesystem::copy_file(CORVANE_HELPER_PATH, installed));
  FakeHelperPipeServer impostor([&](const std::string& request, std::size_t) {
    if (request.find("shutdown") != std::string::npos) {
      // Leaves the pipe, and from now on the service runs the real helper, installed; the client
      // again expects the installed helper's program, and waits for its readiness as long as it
      // takes.
      answered_by_the_helper.emplace(testing::patient_timings());
      set_helper_server_image_for_testing(std::nullopt);
      auto manager = platform::ServiceManager::connect().value();
      platform::ServiceConfig config;
      config.binary_path = installed.string();
      EXPECT_TRUE(manager.open_service(kHelperServiceName).value().change_config(config).ok());
      FakeReply reply = FakeReply::line(R"({"status":"shutdown"})");
      reply.stop_serving = true;
      return reply;
    }
    if (request.empty()) return FakeReply::close();
    return FakeReply::line(R"({"status":"idle","helper_pid":)" + std::to_string(service_pid) + "}");
  });

  auto ensured = runtime_.run(ensure_helper_running(*state_));
  ASSERT_TRUE(ensured.ok()) << ensured.error().message();
  auto requests = impostor.requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "{\"cmd\":\"status\"}\n"), requests.end());
  EXPECT_EQ(requests.back(), "{\"cmd\":\"shutdown\"}\n");
  auto status = service_status().value();
  EXPECT_EQ(status.current_state, 4u);
  EXPECT_NE(status.process_id, service_pid) << "the service was stopped and started again";
  EXPECT_EQ(pipe_server_pid(), status.process_id);
#ifndef _WIN32
  // The stand-in records every report (the system's manager keeps only the current status).
  auto reports = service.status_reports().value();
  bool stopped_between = false;
  for (const auto& report : reports)
    stopped_between |= report.status.current_state == 1 && !report.from_manager;
  EXPECT_TRUE(stopped_between);
#endif
  EXPECT_TRUE(tools_->calls_of("powershell.exe").value().empty())
      << "an installed service is never reinstalled";
}

TEST_F(EnsureHelperRunningTest, ASilentStandaloneHelperWithoutMarkerIsRefusedAndNothingStarts) {
  FakeHelperPipeServer silent([](const std::string&, std::size_t) { return FakeReply::silent(); });
  auto ensured = runtime_.run(ensure_helper_running(*state_));
  ASSERT_FALSE(ensured.ok());
  EXPECT_EQ(ensured.error().message(),
            "Unresponsive Windows helper still owns its process or named pipe; refusing to launch a "
            "competing helper "
            "instance");
  EXPECT_FALSE(service_status().has_value());
  EXPECT_TRUE(tools_->calls_of("powershell.exe").value().empty());
  // Found as a standalone helper: asked for its status, then told to shut down (the presence
  // probes connect without a word).
  std::vector<std::string> commands;
  for (const auto& request : silent.requests()) {
    if (!request.empty()) commands.push_back(request);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"{\"cmd\":\"status\"}\n", "{\"cmd\":\"shutdown\"}\n"}));
}

TEST_F(EnsureHelperRunningTest, AnIdleAnswerFromAnotherImageIsNeverTakenForTheHelper) {
  // A process that is not the helper program (this test) serves the pipe, answers every request
  // "idle" naming itself, and keeps the pipe after "shutdown".
  const std::string own_pid = std::to_string(platform::current_process_id());
  FakeHelperPipeServer impostor([&](const std::string& request, std::size_t) {
    if (request.empty()) return FakeReply::close();
    return FakeReply::line(R"({"status":"idle","helper_pid":)" + own_pid + "}");
  });
  auto status_requests = [&] {
    auto requests = impostor.requests();
    return std::count(requests.begin(), requests.end(), "{\"cmd\":\"status\"}\n");
  };

  // As a standalone helper it is asked, not accepted, and the start is refused.
  auto ensured = runtime_.run(ensure_helper_running(*state_));
  ASSERT_FALSE(ensured.ok());
  EXPECT_EQ(ensured.error().message(),
            "Unresponsive Windows helper still owns its process or named pipe; refusing to launch a "
            "competing helper "
            "instance");
  EXPECT_EQ(status_requests(), 1);
  EXPECT_FALSE(service_status().has_value());

  // The install's wait for the daemon does not end on it either: the elevated run succeeds, the
  // registered service starts, and only the impostor answers.
  auto timings = testing::short_timings();
  timings.daemon_wait = 1000ms;
  ScopedHelperClientTimings short_wait(timings);
  register_service(CORVANE_TEST_SERVICE_PATH, {std::string(kHelperServiceName), "normal"});
  ASSERT_TRUE(tools_->script("powershell.exe", {}, testkit::FakeToolAnswer{}).ok());
  auto installed = runtime_.run(install_helper_service_elevated(*state_));
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().message(), "Helper daemon failed to start within 1 seconds");
  EXPECT_EQ(service_status()->current_state, 4u);
  EXPECT_GT(status_requests(), 2) << "the wait asked the impostor again and again";
  EXPECT_EQ(state_->vpn_state.lock().value()->error, "Helper daemon failed to start (timeout)");
}

TEST_F(EnsureHelperRunningTest, ARefusedElevationIsReportedAndStoredAsTheVpnError) {
  ASSERT_TRUE(tools_
                  ->script("powershell.exe",
                           {{.answer = {.exit_code = 1,
                                        .stderr_text =
                                            "Start-Process : The operation was canceled by the user.\r\n"}}})
                  .ok());
  auto ensured = runtime_.run(ensure_helper_running(*state_));
  const std::string expected =
      "Windows helper installation failed (exit=exit code: 1): stderr=Start-Process : The operation was "
      "canceled by "
      "the user.";
  EXPECT_EQ(ensured.error().message(), expected);
  auto vpn = state_->vpn_state.lock().value();
  EXPECT_EQ(vpn->status, VpnStatus::Error);
  EXPECT_EQ(vpn->error, expected);
}

#ifndef _WIN32
// A service that runs but never answers (the test service), which only administrators may stop
// (the helper's access list), and a client of a standard user: the client's stop is refused and
// the restart goes through the elevated install. The client runs in this test program started
// again as the standard user (StandardUserClient below), told the scenario by the environment.
constexpr const char* kStandardUserScenario = "CORVANE_TEST_STANDARD_USER_SCENARIO";
constexpr const char* kStandardUserAppDir = "CORVANE_TEST_STANDARD_USER_APP_DIR";
// The helper's list (service_installation.h): interactive users query and start, never stop.
constexpr std::string_view kHelperAccessList =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;LCRP;;;IU)";

class StandardUserRecoveryTest : public EnsureHelperRunningTest {
 protected:
  struct ClientRun {
    std::string result;     // "ok" or the error text
    std::string vpn_error;  // the VPN error the client stored
    std::string output;
  };

  StandardUserRecoveryTest() {
    // The machine as a user's programs meet it: its folders readable, the object namespace's
    // shared folders made by the system, and the test kit's record of calls open to every account.
    EXPECT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    EXPECT_EQ(::chmod((tools_->control_dir() / "calls").c_str(), 01777), 0);
    EXPECT_TRUE(platform::PipeServerInstance::create(runtime_.io().get_executor(),
                                                     "\\\\.\\pipe\\corvane-test-namespace", {})
                    .ok());
    service_.emplace(
        register_service(CORVANE_TEST_SERVICE_PATH, {std::string(kHelperServiceName), "normal"}));
    EXPECT_TRUE(service_->set_access_list(kHelperAccessList).ok());
    EXPECT_TRUE(service_->start().ok());
    EXPECT_TRUE(platform::testing::eventually(
        [&] {
          auto status = service_->query_status().value();
          if (status.current_state == 4) hung_pid_ = status.process_id;
          return hung_pid_ != 0;
        },
        20ms));
  }

  ClientRun run_client(std::string_view scenario) {
    platform::testing::ScopedEnv env;
    env.set(kStandardUserScenario, std::string(scenario));
    env.set(kStandardUserAppDir, app_dir_.string());
    auto run = platform::testing::run_as_standard_user(platform::current_executable_path().value(),
                                                       {"--gtest_filter=StandardUserClient.*"},
                                                       platform::testing::kEventWait * 2);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    ClientRun client;
    client.output = run.output;
    for (const auto& [marker, field] :
         {std::pair{"\nRESULT: ", &client.result}, std::pair{"\nVPN-ERROR: ", &client.vpn_error}}) {
      const auto at = run.output.find(marker);
      if (at == std::string::npos) continue;
      const auto start = at + std::string_view(marker).size();
      *field = run.output.substr(start, run.output.find('\n', start) - start);
    }
    return client;
  }

  std::optional<platform::ServiceHandle> service_;
  std::uint32_t hung_pid_ = 0;
};

TEST_F(StandardUserRecoveryTest, AServiceTheUserMayNotStopIsRestartedElevated) {
  const ClientRun client = run_client("restart");
  EXPECT_EQ(client.result, "ok") << client.output;
  EXPECT_EQ(client.vpn_error, "") << client.output;

  // One consent prompt: the shipped helper's install, elevated.
  auto calls = tools_->calls_of("powershell.exe").value();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].args.back().find("-FilePath '" + (app_dir_ / "corvane-vpn-helper.exe").string() +
                                      "' -ArgumentList '--install' -Verb RunAs"),
            std::string::npos)
      << calls[0].args.back();
  // The installed helper runs as the service, as the system's account, and answers from its process.
  auto status = service_status().value();
  EXPECT_EQ(status.current_state, 4u);
  EXPECT_NE(status.process_id, hung_pid_);
  EXPECT_EQ(platform::path_owner_id("/proc/" + std::to_string(status.process_id)).value_or(1), 0u);
  EXPECT_EQ(pipe_server_pid(), status.process_id);
  EXPECT_EQ(service_->query_config().value().config.binary_path,
            (installed_components_dir() / std::string(kHelperExeName)).string());
}

TEST_F(StandardUserRecoveryTest, ADeclinedConsentIsToldPlainlyAndChangesNothing) {
  ASSERT_TRUE(
      tools_
          ->script("powershell.exe",
                   {{.answer = {.exit_code = 1,
                                .stderr_text = "Start-Process : This command cannot be run due to the "
                                               "error: The operation was canceled by the user.\r\n"}}})
          .ok());
  const ClientRun client = run_client("declined");
  EXPECT_EQ(client.result, kRestartDeclinedText) << client.output;
  EXPECT_EQ(client.vpn_error, kRestartDeclinedText);
  EXPECT_EQ(tools_->calls_of("powershell.exe").value().size(), 1u) << "asked once";
  EXPECT_EQ(service_status()->process_id, hung_pid_) << "the service was left as it was";
}

TEST_F(StandardUserRecoveryTest, AnElevationThatCannotBeAskedForIsToldPlainly) {
  ASSERT_TRUE(platform::remove_file(tools_->tool_path("powershell.exe")).ok());
  const ClientRun client = run_client("unavailable");
  EXPECT_EQ(client.result.rfind("UAC elevation failed: restart Windows helper service: ", 0), 0u)
      << client.output;
  EXPECT_EQ(client.vpn_error, "Failed to request admin privileges");
  EXPECT_EQ(service_status()->process_id, hung_pid_);
}

// The client's side of the tests above, run as the standard user; skipped when run otherwise.
TEST(StandardUserClient, EnsuresTheHelperRuns) {
  const auto scenario = platform::get_env_non_blank(kStandardUserScenario);
  const auto app_dir = platform::get_env_non_blank(kStandardUserAppDir);
  if (!scenario || !app_dir) GTEST_SKIP() << "runs as the standard user of StandardUserRecoveryTest";
  set_client_executable_path_for_testing(std::filesystem::path(*app_dir) / "corvane_vpn_client");
  // The silent service misses its readiness wait; every other wait only bounds what is bound to
  // happen.
  HelperClientTimings timings = testing::patient_timings();
  timings.readiness_budget = testing::short_timings().readiness_budget;
  ScopedHelperClientTimings scoped(timings);
  testing::TestRuntime runtime;
  auto state = make_app_state(OAuthConfig{}, make_token_cell(), make_token_cell(),
                              make_settings_cell(AppSettings{}), nullptr, nullptr);
  auto ensured = runtime.run(ensure_helper_running(*state));
  std::cout << "\nRESULT: " << (ensured ? std::string("ok") : ensured.error().message()) << "\n"
            << "VPN-ERROR: " << state->vpn_state.lock().value()->error.value_or("") << "\n"
            << std::flush;
}
#else
TEST(StandardUserRecoveryTest, AServiceTheUserMayNotStopIsRestartedElevated) {
  GTEST_SKIP() << "the standard user is an account of the Linux stand-in; wine enforces no service access "
                  "list, so it never refuses a stop";
}
#endif

}  // namespace
}  // namespace corvane::client
