// start_service_and_wait_ready against the service-manager stand-in, with the test service
// program in its scripted modes and shortened durations.
#include "helper_install/service_readiness.h"

#include <thread>

#include <gtest/gtest.h>

#include "helper_contracts/helper_service.h"
#include "platform/machine.h"
#include "platform/process_table.h"
#include "platform/service_manager.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_object_namespace.h"
#include "platform/testing/temp_folder.h"

namespace corvane::helper {
namespace {

using namespace std::chrono_literals;

class ServiceReadinessTest : public ::testing::Test {
 protected:
  ServiceReadinessTest() {
    env_.set(std::string(platform::kMachineRootVariable), root_.path().string());
    EXPECT_TRUE(platform::ensure_machine_layout().ok());
    platform::set_service_manager_timings_for_testing({10000ms, 10000ms, 10000ms});
  }

  ~ServiceReadinessTest() override {
    remove_service();
    platform::set_service_manager_timings_for_testing({});
  }

  // Ends the service program and removes the service.
  void remove_service() {
    if (auto manager = platform::ServiceManager::connect()) {
      if (auto service = manager->open_service(kHelperServiceName)) {
        // Programs that stay pending refuse the stop: they are ended instead.
        if (auto status = service->query_status(); status && status->process_id != 0) {
          if (auto program = platform::ProcessHandle::open(status->process_id)) {
            (void)service->control(platform::service::kControlStop);
            auto ended = program->wait_for_exit(1000ms);
            if (!ended || !*ended) (void)program->terminate();
            (void)program->wait_for_exit(2000ms);
          }
        }
        (void)service->remove();
      }
    }
  }

  platform::ServiceHandle install(const std::string& mode) {
    auto manager = platform::ServiceManager::connect().value();
    platform::ServiceConfig config;
    config.binary_path = CORVANE_TEST_SERVICE_PATH;
    config.arguments = {kHelperServiceName, mode};
    return manager.create_service(kHelperServiceName, config).value();
  }

  std::uint32_t wait_for_state(const platform::ServiceHandle& service, platform::ServiceState state) {
    for (int i = 0; i < 500; ++i) {
      auto status = service.query_status();
      if (status && status->current_state == static_cast<std::uint32_t>(state)) return status->process_id;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "service never reached state " << static_cast<int>(state);
    return 0;
  }

  platform::testing::TempFolder root_;
  platform::testing::ScopedEnv env_;
  platform::testing::ScopedObjectNamespace namespace_;
  ServiceReadinessTimings timings_{.deadline = 800ms, .poll = 20ms, .pipe_answer = 200ms};
};

TEST_F(ServiceReadinessTest, TheWaitEndsWithTheTextOfWhatTheServiceDid) {
  struct Case {
    std::string mode;
    bool start_first;  // started (and settled) before the call
    std::string expected;
    // Cases that end by themselves get a long deadline, so a slow start under load cannot turn
    // them into a time-out; cases that must time out get the short one.
    std::chrono::milliseconds deadline = 800ms;
  };
  const std::vector<Case> cases = {
      // Never gets past StartPending: the time-out names the last state and no query failure.
      {"stay-starting", false,
       "Service did not reach Running state within 45s (last_state=StartPending, exit_code=Win32(0), "
       "last_query_error=none)"},
      // Reports Running, never answers on the pipe, then stops: the pipe wait ends at once.
      {"run-then-exit", false, "Service exited before readiness (exit_code=ServiceSpecific(7))", 20s},
      // Stops during start-up.
      {"fail-at-once", false, "Service exited before readiness (exit_code=ServiceSpecific(1))", 20s},
      // Running, but nothing answers on the pipe from its process.
      {"normal", true,
       "Service is running but its control pipe did not answer from service process {pid} within 45s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto service = install(c.mode);
    std::string expected = c.expected;
    if (c.start_first) {
      ASSERT_TRUE(service.start().ok());
      const auto pid = wait_for_state(service, platform::ServiceState::running);
      expected.replace(expected.find("{pid}"), 5, std::to_string(pid));
    }
    ServiceReadinessTimings timings = timings_;
    timings.deadline = c.deadline;
    const auto began = std::chrono::steady_clock::now();
    auto ready = start_service_and_wait_ready(timings);
    ASSERT_FALSE(ready.ok());
    EXPECT_EQ(ready.error().message(), expected);
    if (c.mode == "run-then-exit") {
      EXPECT_LT(std::chrono::steady_clock::now() - began, timings.deadline / 2)
          << "ended as soon as it stopped";
    }
    remove_service();
  }
}

TEST_F(ServiceReadinessTest, AServiceStillStoppingIsNotStartedAgain) {
  auto service = install("slow-stop");
  ASSERT_TRUE(service.start().ok());
  const auto pid = wait_for_state(service, platform::ServiceState::running);
  ASSERT_TRUE(service.control(platform::service::kControlStop).ok());
  wait_for_state(service, platform::ServiceState::stop_pending);
  auto ready = start_service_and_wait_ready(timings_);
  EXPECT_EQ(ready.error().message(), "Service is still stopping; refusing to overlap a new start");
#ifdef _WIN32
  // The system's manager keeps only the current status: the service is still the one stopping.
  const auto status = service.query_status();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->current_state, static_cast<std::uint32_t>(platform::ServiceState::stop_pending));
  EXPECT_EQ(status->process_id, pid) << "no second start";
#else
  (void)pid;
  auto reports = service.status_reports().value();
  int starts = 0;
  for (const auto& report : reports) starts += report.from_manager && report.status.current_state == 2;
  EXPECT_EQ(starts, 1) << "no second start request";
#endif
}

TEST(ServiceReadinessReplyTest, OnlyTheHelpersOwnStatusCountsAsAnAnswer) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"status":"idle","helper_pid":42})", true},
      {R"({"status":"connected","helper_pid":42,"since":"x"})", true},
      {R"({"status":"idle","helper_pid":43})", false},
      {R"({"status":"idle"})", false},
      {R"({"status":"shutdown","helper_pid":42})", false},
      {R"({"ok":false,"error":"busy"})", false},
      {R"({"status":"idle","helper_pid":"42"})", false},
      {"hello", false},
      {"", false},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(is_helper_status_reply(line, 42), expected) << line;
}

}  // namespace
}  // namespace corvane::helper
