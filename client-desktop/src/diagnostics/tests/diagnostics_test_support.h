// Tests only: a private simulated machine with the fake system tools, the start of a coroutine on
// the helper client tests' runtime, and the diagnostics settings of these tests.
#pragma once

#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "diagnostics/network_evidence.h"
#include "helper_client/helper_client_timings.h"
#include "helper_client_test_support.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_object_namespace.h"
#include "platform/testing/temp_folder.h"
#include "testkit/fake_system_tools.h"

namespace corvane::client::testing {

// Starts the operation on the runtime; its result arrives in the future.
template <typename T>
std::future<T> start_on(TestRuntime& runtime, boost::asio::awaitable<T> operation) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(
      runtime.io(),
      [](boost::asio::awaitable<T> op, std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
        p->set_value(co_await std::move(op));
      }(std::move(operation), promise),
      boost::asio::detached);
  return future;
}

// The link service on this machine's loopback and a managed domain that never resolves; the
// helper pipe's connect window shortened (no helper runs in these tests).
inline void use_test_diagnostics_settings(std::optional<ScopedHelperClientTimings>& helper_timings) {
  using namespace std::chrono_literals;
  DiagnosticsSettings settings;
  settings.link_host = "127.0.0.1";
  settings.default_managed_domain = "zt.corvane.invalid";
  settings.classifier = {"127.0.0.1", "corvane.invalid", "corvane.invalid"};
  set_diagnostics_settings_for_testing(settings);
  HelperClientTimings helper = helper_client_timings();
  helper.connect_window = 100ms;
  helper_timings.emplace(helper);
}

// A simulated machine of its own: root, profile folders, pipe namespace and fake system tools.
class MachineTest : public ::testing::Test {
 protected:
  MachineTest() {
    env_.set(std::string(platform::kMachineRootVariable), root_.path().string());
    for (const char* name : {"SystemRoot", "ProgramData", "USERPROFILE", "APPDATA", "LOCALAPPDATA",
                             "USERNAME", "CORVANE_LOG", "TMP", "TEMP"}) {
      env_.set(name, std::nullopt);
    }
    EXPECT_TRUE(platform::ensure_machine_layout().ok());
    env_.set("APPDATA", platform::default_roaming_app_data_dir().string());
    env_.set("LOCALAPPDATA", platform::default_local_app_data_dir().string());
    tools_ = testkit::FakeSystemTools::install(platform::system32_dir()).value();
  }

  platform::testing::TempFolder root_;
  platform::testing::ScopedEnv env_;
  platform::testing::ScopedObjectNamespace namespace_;
  std::optional<testkit::FakeSystemTools> tools_;
  TestRuntime runtime_;
};

}  // namespace corvane::client::testing
