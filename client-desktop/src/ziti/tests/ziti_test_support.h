// Tests only: a simulated machine and user for the connect flow and the tunnel commands: a fake
// provisioning API that knows the user's token, the fake tunnel program beside the client (for
// enrolment), the settings pointing at the fake, a machine GUID, and shortened durations.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "enrolment/identity_files.h"
#include "files/private_file.h"
#include "helper_client/helper_components.h"
#include "helper_client/legacy_access_token.h"
#include "machine_fixture.h"
#include "platform/registry.h"
#include "provisioning/provisioning_helpers.h"
#include "shell/testing/recording_app.h"
#include "testkit/fake_provisioning_api.h"
#include "testkit/fake_tunnel.h"
#include "ziti/tunnel_commands.h"

namespace corvane::client::testing {

inline ProvisioningTimings quick_provisioning_timings() {
  ProvisioningTimings t;
  t.retry_base = std::chrono::milliseconds(10);
  t.retry_spread = 1;
  t.retry_cap = std::chrono::milliseconds(50);
  t.request_timeout = std::chrono::milliseconds(3000);
  return t;
}

class ZitiFixture : public MachineFixture {
 protected:
  ZitiFixture() {
    auto key = platform::RegistryKey::create(platform::RegistryRoot::local_machine,
                                             "SOFTWARE\\Microsoft\\Cryptography");
    EXPECT_TRUE(key && key->set_value("MachineGuid", platform::RegistryValue::string_value("guid-1")));
    api_ = testkit::FakeProvisioningApi::start("token-1");
    **state_->settings->lock() = AppSettings{api_->base_url() + "/", "corp.example"};
    **state_->access_token_cell->lock() =
        TokenRecord{"token-1", static_cast<std::int64_t>(unix_time_now()) + 3600};
    EXPECT_TRUE(testkit::FakeTunnel::install(app_dir_).ok());
  }

  // A valid protected identity, as an earlier enrolment left it.
  void store_identity(std::string_view json = R"({"id":"old"})") {
    auto blob = dpapi_protect(json);
    ASSERT_TRUE(blob.ok());
    ASSERT_TRUE(write_private_file(protected_identity_path(), *blob).ok());
  }

  ConnectFlowOptions quick_flow() {
    using namespace std::chrono_literals;
    ConnectFlowOptions options;
    options.timings.readiness_poll = 10ms;
    options.timings.watchdog_tick = 10ms;
    options.timings.stall_budget = 2000ms;
    options.timings.overall_budget = 10000ms;
    options.timings.probe_failure_window = 200ms;
    options.timings.warmup_limit = 2000ms;
    return options;
  }

  // Starts a task on the runtime's thread.
  template <typename T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        runtime_.io(),
        [](boost::asio::awaitable<T> op, std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
          p->set_value(co_await std::move(op));
        }(std::move(task), promise),
        boost::asio::detached);
    return future;
  }
  // Returns once everything queued on the runtime before this call has run as far as it can.
  void drain() {
    std::promise<void> done;
    boost::asio::post(runtime_.io(), [&] { done.set_value(); });
    done.get_future().wait();
  }

  // The "event" names delivered to the web views, in order.
  std::vector<std::string> events_named(std::string_view name) {
    std::vector<std::string> payloads;
    for (const auto& message : app_.delivered()) {
      auto parsed = Json::parse(message);
      if (parsed["event"] == name) payloads.push_back(parsed["payload"].dump());
    }
    return payloads;
  }

  ScopedProvisioningTimings provisioning_timings_{quick_provisioning_timings()};
  std::unique_ptr<testkit::FakeProvisioningApi> api_;
  shell::testing::RecordingApp app_;
};

}  // namespace corvane::client::testing
