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
#include "testkit/fake_tunnel.h"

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

}  // namespace
}  // namespace corvane::client
