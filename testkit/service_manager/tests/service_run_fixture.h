// The test service program installed under a name of the test's own, and waits for its states.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/named_pipe.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/service_manager.h"
#include "platform/testing/scoped_object_namespace.h"
#include "platform/testing/scoped_services.h"

namespace corvane::platform {

using namespace std::chrono_literals;

// The test service program, built beside the test program.
inline std::filesystem::path test_service_path() {
  const std::filesystem::path self = current_executable_path().value();
  return self.parent_path() / ("corvane_test_service" + self.extension().string());
}

class ServiceRunTest : public ::testing::Test {
 protected:
  void SetUp() override { set_service_manager_timings_for_testing({5000ms, 5000ms, 5000ms}); }
  void TearDown() override {
    set_service_manager_timings_for_testing({});
    // A service a failed test left behind goes (stopped first, so that it can).
    auto manager = ServiceManager::connect();
    if (!manager) return;
    auto left = manager->open_service(name_);
    if (!left) return;
    (void)left->control(service::kControlStop);
    (void)left->remove();
  }

  // Installs the test service program in `mode` (with more arguments after it).
  ServiceHandle install(std::string mode, std::vector<std::string> more = {}) {
    auto manager = ServiceManager::connect().value();
    ServiceConfig config;
    config.display_name = "Corvane Test Service " + name_;
    config.binary_path = test_service_path().string();
    config.arguments = {name_, std::move(mode)};
    config.arguments.insert(config.arguments.end(), more.begin(), more.end());
    auto handle = manager.create_service(name_, config);
    EXPECT_TRUE(handle.ok()) << handle.error().message();
    return std::move(handle).value();
  }

  ServiceStatusProcess wait_for_state(const ServiceHandle& service, ServiceState state) {
    ServiceStatusProcess status;
    for (int i = 0; i < 500; ++i) {
      status = service.query_status().value();
      if (status.current_state == static_cast<std::uint32_t>(state)) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(service_state_name(status.current_state),
              service_state_name(static_cast<std::uint32_t>(state)));
    return status;
  }

  testing::ScopedServices services_;
  testing::ScopedObjectNamespace ns_;
  const std::string name_ = services_.name("CorvaneTestService");
};

// A pipe the test service reports to (modes "report" and "starting-until"): who connected, what
// it wrote, and the connection, which the test closes to let a "starting-until" service go on.
// Make it inside the test, after the test's object namespace.
class ReportPipe {
 public:
  struct Report {
    std::string text;
    PipePeer peer;
    PipeStream stream;
  };

  const std::string name = "\\\\.\\pipe\\corvane-service-report";

  ReportPipe() {
    auto created =
        PipeServerInstance::create(context_.get_executor(), name, {true, PipeClients::local_users});
    EXPECT_TRUE(created.ok()) << created.error().message();
    if (created) instance_.emplace(std::move(*created));
  }

  // The first report, within 20 s.
  std::optional<Report> next_report() {
    if (!instance_) return std::nullopt;
    namespace asio = boost::asio;
    std::optional<Report> report;
    asio::steady_timer limit(context_, 20s);
    asio::co_spawn(
        context_,
        [&]() -> asio::awaitable<void> {
          using asio::experimental::awaitable_operators::operator||;
          auto outcome = co_await (instance_->wait_for_client() || limit.async_wait(asio::use_awaitable));
          if (outcome.index() != 0 || !std::get<0>(outcome)) co_return;
          PipeStream stream = std::move(*std::get<0>(outcome));
          char buffer[64];
          auto n = co_await stream.read_some(buffer, 5s);
          if (!n) co_return;
          const PipePeer peer = stream.peer();
          report.emplace(Report{std::string(buffer, *n), peer, std::move(stream)});
        },
        asio::detached);
    context_.restart();
    context_.run();
    return report;
  }

 private:
  boost::asio::io_context context_;
  std::optional<PipeServerInstance> instance_;
};

inline ServiceStatusProcess reported(ServiceState state, std::uint32_t accepted, std::uint32_t check_point,
                                     std::uint32_t wait_hint, std::uint32_t pid) {
  ServiceStatusProcess s;
  s.current_state = static_cast<std::uint32_t>(state);
  s.controls_accepted = accepted;
  s.check_point = check_point;
  s.wait_hint = wait_hint;
  s.process_id = pid;
  return s;
}

}  // namespace corvane::platform
