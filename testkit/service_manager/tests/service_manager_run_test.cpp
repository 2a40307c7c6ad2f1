// End to end: the service manager (the stand-in here, the system's on Windows) runs the test
// service program as a service.
#include "platform/testing/wine.h"
#include "service_run_fixture.h"

namespace corvane::platform {
namespace {

TEST_F(ServiceRunTest, RegisteredProgramRunsReportsAndStopsOnAStopControl) {
  ServiceHandle service = install("normal");
  ASSERT_TRUE(service.start().ok());
  const ServiceStatusProcess running = wait_for_state(service, ServiceState::running);
  // Kept for the process check at the end, since the stopped status no longer names a process.
  const std::uint32_t pid = running.process_id;
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(running.controls_accepted, service::kAcceptStop | service::kAcceptShutdown);
  EXPECT_EQ(query_process(pid).value().image_name, test_service_path().filename().string());

  // The running service refuses a second start, answers Interrogate, and turns down Pause, which
  // is not among the controls it accepts.
  EXPECT_EQ(service.start().error().os_code(), os_error::kServiceAlreadyRunning);
  EXPECT_TRUE(service.control(service::kControlInterrogate).ok());
  EXPECT_EQ(service.control(service::kControlPause).error().os_code(), os_error::kInvalidServiceControl);

  ASSERT_TRUE(service.control(service::kControlStop).ok());
  const ServiceStatusProcess stopped = wait_for_state(service, ServiceState::stopped);
  EXPECT_EQ(stopped.win32_exit_code, 0u);
  EXPECT_EQ(stopped.process_id, 0u);
  EXPECT_EQ(service.control(service::kControlStop).error().os_code(), os_error::kServiceNotActive);

  // The process may already be gone, in which case opening it fails and there is nothing left to
  // wait for. If it still exists, it gets 5 s to end, because STOPPED is reported from inside the
  // process and so comes before its exit.
  auto process = ProcessHandle::open(pid);
  if (process) {
    EXPECT_TRUE(process->wait_for_exit(5s).value()) << "the program ends after STOPPED";
  }
}

TEST_F(ServiceRunTest, ExitCodesOfAFailingService) {
  ServiceHandle failing = install("fail");
  ASSERT_TRUE(failing.start().ok());
  wait_for_state(failing, ServiceState::running);
  // The refused Shutdown must leave the service running, as the Stop after it has to succeed for
  // the exit codes to be seen.
  EXPECT_EQ(failing.control(service::kControlShutdown).error().os_code(), os_error::kInvalidParameter)
      << "only the system sends Shutdown";
  ASSERT_TRUE(failing.control(service::kControlStop).ok());
  auto stopped = wait_for_state(failing, ServiceState::stopped);
  // The service's own code, 1, is in the service-specific field, while the Win32 field holds 1066
  // rather than that code.
  EXPECT_EQ(stopped.win32_exit_code, 1066u);
  EXPECT_EQ(stopped.service_specific_exit_code, 1u);
}

TEST_F(ServiceRunTest, AServiceWhoseProcessEndsWithoutStoppingIsSeenStopped) {
  CORVANE_SKIP_UNDER_WINE("wine's service manager does not notice a service process that ends");
  ServiceHandle crashing = install("crash");
  ASSERT_TRUE(crashing.start().ok());
  wait_for_state(crashing, ServiceState::running);
  (void)crashing.control(service::kControlStop);
  // The result of the Stop is ignored because the process may die while handling it. What counts
  // is that the state still becomes stopped, with an exit code that the service never reported
  // itself.
  auto crashed = wait_for_state(crashing, ServiceState::stopped);
  EXPECT_EQ(crashed.win32_exit_code, static_cast<std::uint32_t>(os_error::kProcessAborted));
}

TEST_F(ServiceRunTest, AStartingServiceShowsItsCheckPointAndWaitHint) {
  // The service stays in START_PENDING while it holds a pipe of the test open.
  ReportPipe pipe;
  ServiceHandle starting = install("starting-until", {pipe.name, ns_.name()});
  ASSERT_TRUE(starting.start().ok());
  // Once this returns, the service is known to be inside its start and held there, so the status
  // can be read without a race. The query has to come before the stream is closed, or the state
  // could already be running.
  auto report = pipe.next_report();
  ASSERT_TRUE(report.has_value()) << "the service did not report";
  EXPECT_EQ(report->text, "starting");
  const ServiceStatusProcess status = starting.query_status().value();
  EXPECT_EQ(status.current_state, static_cast<std::uint32_t>(ServiceState::start_pending));
  EXPECT_EQ(status.check_point, 2u);
  EXPECT_EQ(status.wait_hint, 45000u);
  EXPECT_EQ(status.controls_accepted, service::kAcceptStop);
  // The pipe's peer and the manager's status name the same process, which ties the report to this
  // very service and not to another client of the pipe.
  EXPECT_EQ(status.process_id, report->peer.pid);
  report->stream.close();
  wait_for_state(starting, ServiceState::running);
  ASSERT_TRUE(starting.control(service::kControlStop).ok());
  wait_for_state(starting, ServiceState::stopped);
}

TEST_F(ServiceRunTest, AServiceThatFailsRightAfterConnectingWasStillStarted) {
  CORVANE_SKIP_UNDER_WINE(
      "wine's manager fails the start of a service that has stopped by the time it looks");
  // Its dispatcher connected, so the start succeeded; the failure is in its final status.
  ServiceHandle failing = install("fail-at-once");
  // A service that fails this early may be stopped before start() returns, so the test waits only
  // for the stopped state and never for running, which it could miss.
  auto started = failing.start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto stopped = wait_for_state(failing, ServiceState::stopped);
  EXPECT_EQ(stopped.win32_exit_code, 1066u);
  EXPECT_EQ(stopped.service_specific_exit_code, 1u);
}

TEST_F(ServiceRunTest, DeletingARunningServiceWaitsForItsStop) {
  ServiceHandle service = install("normal");
  ASSERT_TRUE(service.start().ok());
  wait_for_state(service, ServiceState::running);
  // Removal only marks a running service. The name can then be neither opened nor created again,
  // but the handle held here still works and is what sends the Stop.
  ASSERT_TRUE(service.remove().ok());
  auto manager = ServiceManager::connect().value();
  EXPECT_EQ(manager.open_service(name_).error().os_code(), os_error::kServiceMarkedForDelete);
  EXPECT_EQ(manager.create_service(name_, {.binary_path = test_service_path().string()}).error().os_code(),
            os_error::kServiceMarkedForDelete);
  ASSERT_TRUE(service.control(service::kControlStop).ok());
  auto gone = manager.open_service(name_);
  // The entry may outlive the Stop for a moment, so the name is polled for up to 500 x 10 ms,
  // about 5 s. Any answer other than "marked for delete" ends the loop, and the assertions below
  // then require that the service does not exist.
  for (int i = 0; i < 500 && !gone.ok() && gone.error().is_os(os_error::kServiceMarkedForDelete); ++i) {
    std::this_thread::sleep_for(10ms);
    gone = manager.open_service(name_);
  }
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().os_code(), os_error::kServiceDoesNotExist);
}

// The program is spawned directly with the arguments install() would give it, so no service
// manager is there for its dispatcher to connect to. It has to say so on standard error and exit
// with code 3.
TEST_F(ServiceRunTest, ProgramStartedByHandIsNotAService) {
  ProcessOptions options;
  options.program = test_service_path();
  options.args = {name_, "normal"};
  options.stderr_mode = StdioMode::pipe;
  auto child = spawn_process(options).value();
  std::string err;
  char buffer[512];
  // The pipe is drained to its end before wait(), so the child cannot block on a full pipe while
  // the test waits for it to exit.
  for (auto n = child.stderr_pipe().read(buffer); n && *n > 0; n = child.stderr_pipe().read(buffer))
    err.append(buffer, *n);
  EXPECT_EQ(child.wait().value().code, 3);
  std::erase(err, '\r');  // Windows ends the lines of a text stream with CR LF
  EXPECT_EQ(err, "Not started as service (" + os_error_text(1063) + " (os error 1063))\n");
}

// Unlike a program that connects and then fails, one that ends without connecting makes the start
// itself fail, with the same error as one that stays alive but never connects.
TEST_F(ServiceRunTest, AProgramThatEndsBeforeConnectingFailsTheStart) {
  ServiceHandle service = install("exit-at-once");
  auto started = service.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().os_code(), os_error::kServiceRequestTimeout) << started.error().message();
  EXPECT_EQ(service.query_status().value().current_state, static_cast<std::uint32_t>(ServiceState::stopped));
}

}  // namespace
}  // namespace corvane::platform
