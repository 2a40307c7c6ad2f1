/*
 * Checks the service manager facility: services are created, configured, read back and removed
 * under a name supplied by the fixture, and failures must carry the Windows service error numbers.
 * The settings tests write through the handle that created the service and compare the record from
 * query_config. Tests for settings that wine does not keep are skipped there. The last test covers
 * the service's own side, called from a process that no service manager started.
 */
#include "platform/service_manager.h"

#include <gtest/gtest.h>

#include "platform/service_host.h"
#include "platform/testing/scoped_services.h"
#include "platform/testing/wine.h"

namespace corvane::platform {
namespace {

// Changes only the letters A to Z and leaves other bytes alone, so UTF-8 text stays intact; used
// to ask for a service under another case.
std::string lower(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// services_ must stay declared before name_: members are initialised in declaration order, and
// name_ is made from services_.
class ServiceManagerTest : public ::testing::Test {
 protected:
  testing::ScopedServices services_;
  const std::string name_ = services_.name("CorvaneVPNHelper");
};

TEST_F(ServiceManagerTest, RegistryOfServicesKeepsTheManagersErrorNumbers) {
  auto manager = ServiceManager::connect();
  ASSERT_TRUE(manager.ok()) << manager.error().message();
  auto missing = manager->open_service(name_);
  ASSERT_FALSE(missing.ok());
  // 1060 means that the service does not exist.
  EXPECT_EQ(missing.error().os_code(), 1060);
  EXPECT_EQ(missing.error().message(), os_error_text(1060) + " (os error 1060)");

  // The program is missing on purpose: creating the service must work without it, and only
  // starting it fails.
  ServiceConfig config{.display_name = "Corvane VPN Helper " + name_,
                       .binary_path = "C:\\Windows\\corvane-vpn-helper-missing.exe",
                       .start_type = service::kDemandStart};
  auto created = manager->create_service(name_, config);
  ASSERT_TRUE(created.ok()) << created.error().message();
  // 1073 means that the service already exists.
  EXPECT_EQ(manager->create_service(lower(name_), config).error().os_code(), 1073) << "names ignore case";
  EXPECT_EQ(manager->create_service("", config).error().os_code(), os_error::kInvalidName);
  // An empty configuration names no program, so it is refused even though the service name is
  // free.
  EXPECT_EQ(manager->create_service(name_ + "Other", {}).error().os_code(), os_error::kInvalidParameter);

  auto status = created->query_status().value();
  // State 1 is stopped, and a stopped service has process id 0.
  EXPECT_EQ(status.current_state, 1u);
  EXPECT_EQ(status.process_id, 0u);
  // 1062 means that the service has not been started, so there is nothing to stop.
  EXPECT_EQ(created->control(service::kControlStop).error().os_code(), 1062);
  EXPECT_EQ(created->start().error().os_code(), os_error::kFileNotFound) << "the program is not installed";

  ASSERT_TRUE(created->remove().ok());
  // Removal takes effect although the creating handle is still open: the name is gone at once, and
  // the old handle then reports 1060 as well.
  EXPECT_EQ(manager->open_service(name_).error().os_code(), 1060);
  EXPECT_EQ(created->query_status().error().os_code(), 1060);
}

TEST_F(ServiceManagerTest, ConfigurationIsKept) {
  auto manager = ServiceManager::connect().value();
  auto service = manager.create_service(name_, {.binary_path = "C:\\a.exe"}).value();
  ASSERT_TRUE(
      service.set_description("Corvane VPN privileged helper — manages the Ziti tunnel and DNS policy").ok());
  // The arguments hold a blank, a line break, nothing at all and quotes, so joining them
  // carelessly into one command line would change their number or text.
  ServiceConfig updated{.display_name = "Corvane VPN Helper " + name_,
                        .binary_path = "C:\\Program Files\\b.exe",
                        .arguments = {"x y", "z\nw", "", "say \"hi\""}};
  ASSERT_TRUE(service.change_config(updated).ok());

  // Read through a second handle opened in lower case; the record still gives the name as it was
  // created.
  auto record = manager.open_service(lower(name_)).value().query_config().value();
  EXPECT_EQ(record.name, name_);
  EXPECT_EQ(record.description, "Corvane VPN privileged helper — manages the Ziti tunnel and DNS policy");
  EXPECT_EQ(record.config.display_name, updated.display_name);
  EXPECT_EQ(record.config.binary_path, updated.binary_path);
  EXPECT_EQ(record.config.arguments, updated.arguments);
  EXPECT_EQ(record.config.account, "") << "the local system account";
  ASSERT_TRUE(service.remove().ok());
}

TEST_F(ServiceManagerTest, FailureActionsAreKept) {
  CORVANE_SKIP_UNDER_WINE(
      "wine's service manager cannot report failure actions and does not know their flag");
  auto manager = ServiceManager::connect().value();
  auto service = manager.create_service(name_, {.binary_path = "C:\\a.exe"}).value();
  // The two restarts have different delays, so a lost or reordered action would show in the
  // comparison.
  const ServiceFailureActions actions{
      3600, "", "", {{service::kActionRestart, 5000}, {service::kActionRestart, 10000}}};
  ASSERT_TRUE(service.set_failure_actions(actions).ok());
  ASSERT_TRUE(service.set_failure_actions_flag(true).ok());
  auto record = service.query_config().value();
  EXPECT_EQ(record.failure_actions, actions);
  EXPECT_TRUE(record.failure_actions_on_non_crash_failures);
  ASSERT_TRUE(service.remove().ok());
}

// wine's manager does not know the flag: there the call says so on standard error and goes on,
// so that an install can finish; everywhere else the flag is simply set.
TEST_F(ServiceManagerTest, TheFailureActionsFlagIsSetOrUnderWineNoted) {
  auto manager = ServiceManager::connect().value();
  auto service = manager.create_service(name_, {.binary_path = "C:\\a.exe"}).value();
  ::testing::internal::CaptureStderr();
  // Standard error is captured around this call alone, so the text compared below can come from
  // nothing else in the test.
  const Status set = service.set_failure_actions_flag(true);
  const std::string noted = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(noted, running_under_wine() ? std::string(kWineFailureActionsFlagNote) : std::string());
  ASSERT_TRUE(service.remove().ok());
}

TEST_F(ServiceManagerTest, AccessListIsKept) {
  CORVANE_SKIP_UNDER_WINE("wine does not keep the access-control lists of services");
  // The list keeps the administrators' full control, which this handle (all rights) and the
  // removal need.
  const std::string list =
      "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;LCRPWP;;;IU)";
  auto manager = ServiceManager::connect().value();
  auto service = manager.create_service(name_, {.binary_path = "C:\\a.exe"}).value();
  ASSERT_TRUE(service.set_access_list(list).ok());
  // Compared as exact text, so the order of the entries and the spelling of their rights must
  // survive too.
  EXPECT_EQ(service.query_config().value().access_list, list);
  ASSERT_TRUE(service.remove().ok());
}

TEST_F(ServiceManagerTest, ServiceSideOutsideTheManager) {
  bool ran = false;
  // 1063 means that the process could not connect to the service controller. The call must return
  // this error without running the service body.
  auto dispatched = run_service_dispatcher(name_, [&](std::vector<std::string>) { ran = true; });
  ASSERT_FALSE(dispatched.ok());
  EXPECT_EQ(dispatched.error().os_code(), 1063);
  EXPECT_FALSE(ran);
  // Registering a control handler fails the same way in a process that is not running as a
  // service.
  EXPECT_EQ(register_service_control_handler(name_, [](std::uint32_t, std::uint32_t) { return 0u; })
                .error()
                .os_code(),
            1063);
  EXPECT_EQ(service_state_name(2), "StartPending");
  // A number outside the known states is shown in the text instead of failing.
  EXPECT_EQ(service_state_name(9), "Unknown(9)");
}

}  // namespace
}  // namespace corvane::platform
