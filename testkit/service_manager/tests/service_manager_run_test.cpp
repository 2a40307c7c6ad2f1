// End to end: the service-manager stand-in runs the test service program as a service.
#include <gtest/gtest.h>

#include <thread>

#include "platform/machine.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/service_manager.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_object_namespace.h"
#include "platform/testing/temp_folder.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kName = "CorvaneTestService";

class ServiceRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("CORVANE_MACHINE_ROOT", machine_.path().string());
    env_.set("SystemRoot", std::nullopt);
    set_service_manager_timings_for_testing({5000ms, 5000ms, 5000ms});
  }
  void TearDown() override { set_service_manager_timings_for_testing({}); }

  ServiceHandle install(std::string mode, std::string program = CORVANE_TEST_SERVICE_PATH) {
    auto manager = ServiceManager::connect().value();
    ServiceConfig config;
    config.display_name = "Corvane Test Service";
    config.binary_path = std::move(program);
    config.arguments = {std::string(kName), std::move(mode)};
    auto handle = manager.create_service(kName, config);
    EXPECT_TRUE(handle.ok()) << handle.error().message();
    return std::move(handle).value();
  }

  ServiceStatusProcess wait_for_state(const ServiceHandle& service, ServiceState state) {
    ServiceStatusProcess status;
    for (int i = 0; i < 500; ++i) {
      status = service.query_status().value();
      if (status.current_state == static_cast<std::uint32_t>(state)) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(service_state_name(status.current_state),
              service_state_name(static_cast<std::uint32_t>(state)));
    return status;
  }

  testing::TempFolder machine_;
  testing::ScopedEnv env_;
  testing::ScopedObjectNamespace ns_;
};

ServiceStatusProcess reported(ServiceState state, std::uint32_t accepted, std::uint32_t check_point,
                              std::uint32_t wait_hint, std::uint32_t pid) {
  ServiceStatusProcess s;
  s.current_state = static_cast<std::uint32_t>(state);
  s.controls_accepted = accepted;
  s.check_point = check_point;
  s.wait_hint = wait_hint;
  s.process_id = pid;
  return s;
}

TEST_F(ServiceRunTest, RegisteredProgramRunsReportsAndStopsOnAStopControl) {
  ServiceHandle service = install("normal");
  ASSERT_TRUE(service.start().ok());
  const ServiceStatusProcess running = wait_for_state(service, ServiceState::running);
  const std::uint32_t pid = running.process_id;
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(running.controls_accepted, service::kAcceptStop | service::kAcceptShutdown);
  EXPECT_EQ(query_process(pid).value().image_name, "corvane_test_service");

  EXPECT_EQ(service.start().error().os_code(), os_error::kServiceAlreadyRunning);
  EXPECT_TRUE(service.control(service::kControlInterrogate).ok());
  EXPECT_EQ(service.control(service::kControlPause).error().os_code(), os_error::kInvalidServiceControl);

  ASSERT_TRUE(service.control(service::kControlStop).ok());
  const ServiceStatusProcess stopped = wait_for_state(service, ServiceState::stopped);
  EXPECT_EQ(stopped.win32_exit_code, 0u);
  EXPECT_EQ(stopped.process_id, 0u);
  EXPECT_EQ(service.control(service::kControlStop).error().os_code(), os_error::kServiceNotActive);

  auto reports = service.status_reports().value();
  std::vector<ServiceStatusProcess> from_service;
  for (const auto& report : reports) {
    if (!report.from_manager) from_service.push_back(report.status);
  }
  EXPECT_EQ(from_service, (std::vector<ServiceStatusProcess>{
                              reported(ServiceState::start_pending, 0, 1, 45000, pid),
                              reported(ServiceState::running, 5, 0, 0, pid),
                              reported(ServiceState::stop_pending, 0, 1, 30000, pid),
                              reported(ServiceState::stopped, 0, 0, 0, 0),
                          }));
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.front().from_manager) << "the manager records the launch first";
  EXPECT_EQ(reports.front().status.current_state, static_cast<std::uint32_t>(ServiceState::start_pending));
  auto process = ProcessHandle::open(pid);
  if (process) {
    EXPECT_TRUE(process->wait_for_exit(5s).value()) << "the program ends after STOPPED";
  }
}

TEST_F(ServiceRunTest, ExitCodesOfAFailingAndACrashingService) {
  ServiceHandle failing = install("fail");
  ASSERT_TRUE(failing.start().ok());
  wait_for_state(failing, ServiceState::running);
  ASSERT_TRUE(failing.control(service::kControlShutdown).ok());
  auto stopped = wait_for_state(failing, ServiceState::stopped);
  EXPECT_EQ(stopped.win32_exit_code, 1066u);
  EXPECT_EQ(stopped.service_specific_exit_code, 1u);
  ASSERT_TRUE(failing.remove().ok());

  ServiceHandle crashing = install("crash");
  ASSERT_TRUE(crashing.start().ok());
  wait_for_state(crashing, ServiceState::running);
  (void)crashing.control(service::kControlStop);
  auto crashed = wait_for_state(crashing, ServiceState::stopped);
  EXPECT_EQ(crashed.win32_exit_code, static_cast<std::uint32_t>(os_error::kProcessAborted));
  EXPECT_TRUE(crashing.status_reports().value().back().from_manager);
}

TEST_F(ServiceRunTest, AServiceThatFailsRightAfterConnectingWasStillStarted) {
  // Its dispatcher connected, so the start succeeded; the failure is in its final status.
  ServiceHandle failing = install("fail-at-once");
  ASSERT_TRUE(failing.start().ok());
  auto stopped = wait_for_state(failing, ServiceState::stopped);
  EXPECT_EQ(stopped.win32_exit_code, 1066u);
  EXPECT_EQ(stopped.service_specific_exit_code, 1u);
}

TEST_F(ServiceRunTest, DeletingARunningServiceWaitsForItsStop) {
  ServiceHandle service = install("normal");
  ASSERT_TRUE(service.start().ok());
  wait_for_state(service, ServiceState::running);
  ASSERT_TRUE(service.remove().ok());
  auto manager = ServiceManager::connect().value();
  EXPECT_EQ(manager.open_service(kName).error().os_code(), os_error::kServiceMarkedForDelete);
  EXPECT_EQ(manager.create_service(kName, {.binary_path = CORVANE_TEST_SERVICE_PATH}).error().os_code(),
            os_error::kServiceMarkedForDelete);
  ASSERT_TRUE(service.control(service::kControlStop).ok());
  auto gone = manager.open_service(kName);
  for (int i = 0; i < 500 && !gone.ok() && gone.error().is_os(os_error::kServiceMarkedForDelete); ++i) {
    std::this_thread::sleep_for(10ms);
    gone = manager.open_service(kName);
  }
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().os_code(), os_error::kServiceDoesNotExist);
}

TEST_F(ServiceRunTest, ProgramStartedByHandIsNotAService) {
  ProcessOptions options;
  options.program = CORVANE_TEST_SERVICE_PATH;
  options.args = {std::string(kName), "normal"};
  options.stderr_mode = StdioMode::pipe;
  auto child = spawn_process(options).value();
  std::string err;
  char buffer[512];
  for (auto n = child.stderr_pipe().read(buffer); n && *n > 0; n = child.stderr_pipe().read(buffer))
    err.append(buffer, *n);
  EXPECT_EQ(child.wait().value().code, 3);
  EXPECT_EQ(err,
            "Not started as service (The service process could not connect to the service controller. (os "
            "error 1063))\n");
}

TEST_F(ServiceRunTest, ProgramThatNeverConnectsFailsTheStart) {
  set_service_manager_timings_for_testing({200ms, 5000ms, 5000ms});
  auto manager = ServiceManager::connect().value();
  auto service = manager.create_service(kName, {.binary_path = "/bin/sleep", .arguments = {"30"}}).value();
  auto started = service.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().os_code(), os_error::kServiceRequestTimeout);
  EXPECT_EQ(service.query_status().value().current_state, static_cast<std::uint32_t>(ServiceState::stopped));
}

}  // namespace
}  // namespace corvane::platform
