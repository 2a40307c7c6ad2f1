// Tests only: a private simulated machine (machine root, pipe namespace, fake system tools) with
// the short helper-client durations, and the service-manager clean-up after a test. The machine
// is the one the services the test starts see (platform/testing/service_machine.h).
#pragma once

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "helper_client/helper_client_timings.h"
#include "helper_client/helper_components.h"
#include "helper_client/helper_service_control.h"
#include "helper_client_test_support.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/process_table.h"
#include "platform/service_manager.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/service_machine.h"
#include "platform/testing/wine.h"
#include "testkit/fake_system_tools.h"

namespace corvane::client::testing {

class MachineFixture : public ::testing::Test {
 protected:
  MachineFixture() {
    using namespace std::chrono_literals;
    env_.set(std::string(platform::kMachineRootVariable), root_.path().string());
    for (const char* name : {"SystemRoot", "ProgramData", "USERPROFILE", "APPDATA", "LOCALAPPDATA",
                             "USERNAME", "CORVANE_LOG", "TMP", "TEMP"}) {
      env_.set(name, std::nullopt);
    }
    EXPECT_TRUE(platform::ensure_machine_layout().ok());
    env_.set("APPDATA", platform::default_roaming_app_data_dir().string());
    env_.set("LOCALAPPDATA", platform::default_local_app_data_dir().string());
    platform::set_service_manager_timings_for_testing({10000ms, 10000ms, 10000ms});
    tools_ = testkit::FakeSystemTools::install(platform::system32_dir()).value();
    app_dir_ = root_.path() / "Program Files" / "Corvane";
    EXPECT_TRUE(platform::create_dir_all(app_dir_).ok());
    set_client_executable_path_for_testing(app_dir_ / "corvane_vpn_client");
    // wine runs services as the calling user, not as the local system account.
    if (platform::running_under_wine()) own_account_before_ = set_helper_server_own_account_for_testing(true);
    state_ = make_app_state(OAuthConfig{}, make_token_cell(), make_token_cell(),
                            make_settings_cell(AppSettings{}), nullptr, nullptr);
  }

  ~MachineFixture() override {
    set_client_executable_path_for_testing(std::nullopt);
    if (platform::running_under_wine()) set_helper_server_own_account_for_testing(own_account_before_);
    if (auto manager = platform::ServiceManager::connect()) {
      if (auto service = manager->open_service(kHelperServiceName)) {
        // Held from before the stop, so that a service program that ignores it (one that never
        // finished starting) is ended too instead of outliving the test.
        std::optional<platform::ProcessHandle> program;
        if (auto status = service->query_status(); status && status->process_id != 0) {
          if (auto opened = platform::ProcessHandle::open(status->process_id))
            program.emplace(std::move(*opened));
        }
        (void)service->control(platform::service::kControlStop);
        for (int i = 0; i < 500; ++i) {
          auto status = service->query_status();
          if (!status || status->current_state == 1) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        (void)service->remove();
        if (program) {
          auto ended = program->wait_for_exit(std::chrono::milliseconds(500));
          if (!ended || !*ended) (void)program->terminate();
        }
      }
    }
    platform::set_service_manager_timings_for_testing({});
  }

  // A program of its own at `path` that answers as the fake system tools' script of its file
  // name says: exits, writes or hangs (until its caller ends) as told. A copy of the fake system
  // tool, which finds the script through CORVANE_FAKE_TOOLS_DIR; the same on every system.
  void scripted_program(const std::filesystem::path& path, std::vector<testkit::FakeToolRule> rules,
                        std::optional<testkit::FakeToolAnswer> fallback = std::nullopt) {
    env_.set("CORVANE_FAKE_TOOLS_DIR", tools_->control_dir().string());
    (void)platform::remove_file(path);  // mingw's library never overwrites (no inode numbers)
    std::error_code ec;
    std::filesystem::copy_file(tools_->tool_path("tasklist.exe"), path, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(tools_->script(path.filename().string(), std::move(rules), std::move(fallback)).ok());
  }

  platform::testing::ServiceMachine root_;
  platform::testing::ScopedEnv env_;
  bool own_account_before_ = false;
  ScopedHelperClientTimings timings_{short_timings()};
  std::optional<testkit::FakeSystemTools> tools_;
  std::filesystem::path app_dir_;
  std::shared_ptr<AppState> state_;
  TestRuntime runtime_;
};

}  // namespace corvane::client::testing
