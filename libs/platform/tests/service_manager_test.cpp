#include "platform/service_manager.h"

#include <gtest/gtest.h>

#include "platform/file_faults.h"
#include "platform/service_host.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"

namespace corvane::platform {
namespace {

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("CORVANE_MACHINE_ROOT", machine_.path().string());
    env_.set("SystemRoot", std::nullopt);
  }
  testing::TempFolder machine_;
  testing::ScopedEnv env_;
};

TEST_F(ServiceManagerTest, RegistryOfServicesKeepsTheManagersErrorNumbers) {
  auto manager = ServiceManager::connect();
  ASSERT_TRUE(manager.ok()) << manager.error().message();
  auto missing = manager->open_service("CorvaneVPNHelper");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), 1060);
  EXPECT_EQ(missing.error().message(),
            "The specified service does not exist as an installed service. (os error 1060)");

  ServiceConfig config{.display_name = "Corvane VPN Helper",
                       .binary_path = "C:\\ProgramData\\corvane-vpn\\bin\\corvane-vpn-helper.exe",
                       .start_type = service::kAutoStart};
  auto created = manager->create_service("CorvaneVPNHelper", config);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(manager->create_service("corvanevpnhelper", config).error().os_code(), 1073)
      << "names ignore case";
  EXPECT_EQ(manager->create_service("", config).error().os_code(), os_error::kInvalidName);
  EXPECT_EQ(manager->create_service("Other", {}).error().os_code(), os_error::kInvalidParameter);

  auto status = created->query_status().value();
  EXPECT_EQ(status.current_state, 1u);
  EXPECT_EQ(status.process_id, 0u);
  EXPECT_EQ(created->control(service::kControlStop).error().os_code(), 1062);
  EXPECT_EQ(created->start().error().os_code(), os_error::kFileNotFound) << "the program is not installed";
  EXPECT_TRUE(created->status_reports().value().empty());

  ASSERT_TRUE(created->remove().ok());
  EXPECT_EQ(manager->open_service("CorvaneVPNHelper").error().os_code(), 1060);
  EXPECT_EQ(created->query_status().error().os_code(), 1060);
}

TEST_F(ServiceManagerTest, ConfigurationIsKept) {
  auto manager = ServiceManager::connect().value();
  auto service = manager.create_service("CorvaneVPNHelper", {.binary_path = "C:\\a.exe"}).value();
  const ServiceFailureActions actions{
      3600, "", "", {{service::kActionRestart, 5000}, {service::kActionRestart, 10000}}};
  ASSERT_TRUE(
      service.set_description("Corvane VPN privileged helper — manages the Ziti tunnel and DNS policy").ok());
  ASSERT_TRUE(service.set_failure_actions(actions).ok());
  ASSERT_TRUE(service.set_failure_actions_flag(true).ok());
  ASSERT_TRUE(service.set_access_list("D:(A;;LCRPWP;;;IU)").ok());
  ServiceConfig updated{
      .display_name = "Corvane VPN Helper", .binary_path = "C:\\b.exe", .arguments = {"x y", "z\nw"}};
  ASSERT_TRUE(service.change_config(updated).ok());

  auto record = manager.open_service("corvanevpnhelper").value().query_config().value();
  EXPECT_EQ(record.name, "CorvaneVPNHelper");
  EXPECT_EQ(record.description, "Corvane VPN privileged helper — manages the Ziti tunnel and DNS policy");
  EXPECT_EQ(record.failure_actions, actions);
  EXPECT_TRUE(record.failure_actions_on_non_crash_failures);
  EXPECT_EQ(record.access_list, "D:(A;;LCRPWP;;;IU)");
  EXPECT_EQ(record.config.binary_path, "C:\\b.exe");
  EXPECT_EQ(record.config.arguments, (std::vector<std::string>{"x y", "z\nw"}));
}

TEST_F(ServiceManagerTest, UnreachableDatabaseAndServiceSideOutsideTheManager) {
  {
    ScopedFileFault fault({FileOp::create_directory, "services", os_error::kAccessDenied, -1});
    auto manager = ServiceManager::connect();
    ASSERT_FALSE(manager.ok());
    EXPECT_EQ(manager.error().os_code(), os_error::kAccessDenied);
  }
  bool ran = false;
  auto dispatched = run_service_dispatcher("CorvaneVPNHelper", [&](std::vector<std::string>) { ran = true; });
  ASSERT_FALSE(dispatched.ok());
  EXPECT_EQ(dispatched.error().os_code(), 1063);
  EXPECT_FALSE(ran);
  EXPECT_EQ(
      register_service_control_handler("CorvaneVPNHelper", [](std::uint32_t, std::uint32_t) { return 0u; })
          .error()
          .os_code(),
      1063);
  EXPECT_EQ(service_state_name(2), "StartPending");
  EXPECT_EQ(service_state_name(9), "Unknown(9)");
}

}  // namespace
}  // namespace corvane::platform
