/*
 * Runs the installation's scope guards and its watchdog through their outcomes. The guards act
 * when they are destroyed, so each guard lives in an inner block and the test looks at the
 * service, a counter or captured standard error after the closing brace. The watchdog's
 * terminating case needs a death test, because it ends the process it runs in.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "helper_host/install_guards.h"
#include "helper_host/service_runtime.h"
#include "platform/machine.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_object_namespace.h"
#include "platform/testing/temp_folder.h"

namespace corvane::helper {
namespace {

class InstallGuardsTest : public ::testing::Test {
 protected:
  InstallGuardsTest() {
    env_.set(std::string(platform::kMachineRootVariable), root_.path().string());
    env_.set("SystemRoot", std::nullopt);
  }
  // Connects anew on each call and unwraps with value(), since a failure here is a broken setup
  // and not a result under test.
  platform::ServiceHandle create() {
    auto manager = platform::ServiceManager::connect().value();
    platform::ServiceConfig config;
    config.binary_path = "C:\\ProgramData\\corvane-vpn\\bin\\corvane-vpn-helper.exe";
    return manager.create_service(kHelperServiceName, config).value();
  }
  // Declared before env_, so the folder outlives the environment object that was given its path.
  platform::testing::TempFolder root_;
  platform::testing::ScopedEnv env_;
  platform::testing::ScopedObjectNamespace namespace_;
};

TEST_F(InstallGuardsTest, AnArmedServiceGuardDeletesTheServiceATakenOneKeepsIt) {
  auto manager = platform::ServiceManager::connect().value();
  {
    IncompleteServiceGuard guard;
    // The second block creates a service under the same name, so it also depends on this one being
    // gone.
    guard.arm(create());
  }
  EXPECT_EQ(open_helper_service_by_name(manager, platform::service::kQueryStatus).error().os_code(), 1060);
  {
    IncompleteServiceGuard guard;
    guard.arm(create());
    EXPECT_TRUE(guard.take().has_value());
  }
  EXPECT_TRUE(open_helper_service_by_name(manager, platform::service::kQueryStatus).ok());
  // The service is already gone when the guard is released: the deletion failure is reported.
  ::testing::internal::CaptureStderr();
  {
    IncompleteServiceGuard guard;
    // Opens the service that the taken guard left behind. The handle stays usable here after
    // arming, so the test can delete the service before the guard tries to.
    auto service = open_helper_service_by_name(manager, platform::service::kAllAccess).value();
    guard.arm(service);
    ASSERT_TRUE(service.remove().ok());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to roll back incomplete Windows service: IO error in winapi call\n");
}

TEST(UpdateRecoveryGuard, RecoversOnlyWhenReleasedArmed) {
  // Counts runs, so a guard that stays silent can be told from one that never called the recovery.
  int runs = 0;
  auto recovery = [&runs]() -> Status {
    ++runs;
    return Error("Service exited before readiness (exit_code=1067): process ended");
  };
  { UpdateRecoveryGuard absent(recovery); }
  {
    UpdateRecoveryGuard disarmed(recovery);
    disarmed.arm();
    disarmed.disarm();
  }
  EXPECT_EQ(runs, 0);
  ::testing::internal::CaptureStderr();
  {
    UpdateRecoveryGuard armed(recovery);
    armed.arm();
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to recover Windows helper service after update: Service exited before readiness "
            "(exit_code=1067): process ended\n");
}

TEST(ElevatedOperationWatchdog, EndsAnOverlongRunWithExitCode124) {
  // The flag is already set, so this call returns inside the test process itself.
  auto finished = std::make_shared<std::atomic<bool>>(true);
  elevated_operation_watchdog(finished, std::chrono::milliseconds(1));  // done in time: returns quietly
  // The message counts whole seconds, so a 10 ms limit prints as 0.
  EXPECT_EXIT(
      elevated_operation_watchdog(std::make_shared<std::atomic<bool>>(false), std::chrono::milliseconds(10)),
      ::testing::ExitedWithCode(124), "Elevated helper operation exceeded 0 seconds; terminating safely\n");
}

}  // namespace
}  // namespace corvane::helper
