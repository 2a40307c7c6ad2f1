// The stand-in's services database: a folder of the simulated machine, and the status reports
// the manager records there.
#include <gtest/gtest.h>

#include "platform/file_faults.h"
#include "platform/service_manager.h"
#include "platform/testing/scoped_services.h"

namespace corvane::platform {
namespace {

TEST(ServiceDatabaseTest, UnreachableDatabaseFailsTheConnection) {
  testing::ScopedServices services;
  ScopedFileFault fault({FileOp::create_directory, "services", os_error::kAccessDenied, -1});
  auto manager = ServiceManager::connect();
  ASSERT_FALSE(manager.ok());
  EXPECT_EQ(manager.error().os_code(), os_error::kAccessDenied);
}

TEST(ServiceDatabaseTest, NoReportIsRecordedBeforeAStart) {
  testing::ScopedServices services;
  auto manager = ServiceManager::connect().value();
  auto service = manager.create_service("CorvaneVPNHelper", {.binary_path = "C:\\a.exe"}).value();
  EXPECT_TRUE(service.status_reports().value().empty());
}

}  // namespace
}  // namespace corvane::platform
