// Services run as the local system account: the test service tells its account by connecting to
// a pipe of the test's.
#include "platform/testing/wine.h"
#include "service_run_fixture.h"

namespace corvane::platform {
namespace {

TEST_F(ServiceRunTest, AServiceRunsAsTheLocalSystemAccount) {
  CORVANE_SKIP_UNDER_WINE("wine runs services as the calling user");
  ReportPipe pipe;
  ServiceHandle service = install("report", {pipe.name, ns_.name()});
  ASSERT_TRUE(service.start().ok());
  auto report = pipe.next_report();
  ASSERT_TRUE(report.has_value()) << "the service did not report";
  EXPECT_EQ(report->peer.pid, service.query_status().value().process_id);
  EXPECT_EQ(report->peer.uid, 0u) << "the local system account";
  ASSERT_TRUE(service.control(service::kControlStop).ok());
  wait_for_state(service, ServiceState::stopped);
}

}  // namespace
}  // namespace corvane::platform
