// The stand-in records every status report and what it saw itself (the launch, a crash), refuses
// controls while a service is starting, and its wait for a dispatcher is a duration tests
// shorten.
#include "service_run_fixture.h"

namespace corvane::platform {
namespace {

TEST_F(ServiceRunTest, TheManagerRecordsEveryReportOfTheService) {
  ServiceHandle service = install("normal");
  ASSERT_TRUE(service.start().ok());
  // The pid is read while the service runs, because its final report carries pid 0 and the earlier
  // ones are compared with the real value.
  const std::uint32_t pid = wait_for_state(service, ServiceState::running).process_id;
  ASSERT_TRUE(service.control(service::kControlStop).ok());
  wait_for_state(service, ServiceState::stopped);

  auto reports = service.status_reports().value();
  std::vector<ServiceStatusProcess> from_service;
  for (const auto& report : reports) {
    // The manager's own entries are left out, so its launch record cannot shift the sequence
    // compared below.
    if (!report.from_manager) from_service.push_back(report.status);
  }
  // The comparison is exact in order and number, so an extra or missing report fails as well. Only
  // the running report accepts controls: 5 is Stop (1) plus Shutdown (4).
  EXPECT_EQ(from_service, (std::vector<ServiceStatusProcess>{
                              reported(ServiceState::start_pending, 0, 1, 45000, pid),
                              reported(ServiceState::running, 5, 0, 0, pid),
                              reported(ServiceState::stop_pending, 0, 1, 30000, pid),
                              reported(ServiceState::stopped, 0, 0, 0, 0),
                          }));
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.front().from_manager) << "the manager records the launch first";
  EXPECT_EQ(reports.front().status.current_state, static_cast<std::uint32_t>(ServiceState::start_pending));
}

TEST_F(ServiceRunTest, ACrashIsRecordedByTheManager) {
  ServiceHandle crashing = install("crash");
  ASSERT_TRUE(crashing.start().ok());
  // A Stop sent while the service is still starting would be refused and never reach the code that
  // crashes.
  wait_for_state(crashing, ServiceState::running);
  (void)crashing.control(service::kControlStop);
  wait_for_state(crashing, ServiceState::stopped);
  EXPECT_TRUE(crashing.status_reports().value().back().from_manager);
}

TEST_F(ServiceRunTest, NoControlReachesAStartingService) {
  ReportPipe pipe;
  ServiceHandle starting = install("starting-until", {pipe.name, ns_.name()});
  ASSERT_TRUE(starting.start().ok());
  // The service reports over the pipe while it is starting and stays in that state until the
  // connection closes, so the refusal below does not depend on timing.
  auto report = pipe.next_report();
  ASSERT_TRUE(report.has_value());
  auto refused = starting.control(service::kControlStop);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_code(), os_error::kServiceCannotAcceptControl);
  report->stream.close();
  wait_for_state(starting, ServiceState::running);
  ASSERT_TRUE(starting.control(service::kControlStop).ok());
  wait_for_state(starting, ServiceState::stopped);
}

TEST_F(ServiceRunTest, ProgramThatNeverConnectsFailsTheStart) {
  // Only the first duration differs from the 5000 ms of SetUp. The program sleeps for 30 s without
  // ever connecting, so the start runs into the 200 ms limit.
  set_service_manager_timings_for_testing({200ms, 5000ms, 5000ms});
  auto manager = ServiceManager::connect().value();
  auto service = manager.create_service(name_, {.binary_path = "/bin/sleep", .arguments = {"30"}}).value();
  auto started = service.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().os_code(), os_error::kServiceRequestTimeout);
  EXPECT_EQ(service.query_status().value().current_state, static_cast<std::uint32_t>(ServiceState::stopped));
}

}  // namespace
}  // namespace corvane::platform
