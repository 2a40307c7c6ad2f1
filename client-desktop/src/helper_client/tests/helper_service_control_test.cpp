// Service control and the component checks against the service-manager stand-in: the state
// wait, the retried inspection and its budget texts, the stop's verdict on the exit code, the
// installed-components checks and the version probe's decisions.
#include <gtest/gtest.h>

#include "app/timed_read.h"
#include "fake_helper_pipe_server.h"
#include "helper_client/helper_components.h"
#include "helper_client/helper_service_control.h"
#include "helper_contracts/helper_paths.h"
#include "machine_fixture.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "testkit/fake_tunnel.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;

// Where the stand-in keeps the helper service's status (the Windows service manager's fault
// table takes the same text): failing its opens fails every query.
const std::string kStatusFile = (std::filesystem::path("services") / "corvanevpnhelper" / "status").string();

// Extends the machine fixture for tests of functions that mostly take no service name: the
// inspection, the stop and the probe look up kHelperServiceName themselves, so each test registers
// its service under that name. A test that needs a second registration has to remove the first.
class HelperServiceControlTest : public testing::MachineFixture {
 protected:
  // The mode goes to the test service program as its second argument, after the service name. The
  // service is created but not started, so it begins as Stopped, which the state and inspection
  // tests count on.
  platform::ServiceHandle register_service(const std::string& mode) {
    platform::ServiceConfig config;
    config.binary_path = CORVANE_TEST_SERVICE_PATH;
    config.arguments = {std::string(kHelperServiceName), mode};
    return platform::ServiceManager::connect()->create_service(kHelperServiceName, config).value();
  }

  // Polls up to 500 times with 10ms between, about 5s, for state 4, SERVICE_RUNNING. An ASSERT or
  // FAIL here returns only from this helper: the calling test is marked as failed but goes on.
  void start_and_wait_running(const platform::ServiceHandle& service) {
    const Status started = service.start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    for (int i = 0; i < 500; ++i) {
      if (service.query_status()->current_state == 4) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the service did not reach Running";
  }

  // The shipped set beside the client and an identical installed set.
  void stage_components() {
    ASSERT_TRUE(platform::write_file(app_dir_ / std::string(kHelperExeName), "helper").ok());
    ASSERT_TRUE(testkit::FakeTunnel::install(app_dir_).ok());
    ASSERT_TRUE(platform::write_file(app_dir_ / std::string(kWintunName), "wintun").ok());
    ASSERT_TRUE(platform::create_dir_all(installed_components_dir()).ok());
    // Copying the shipped files, rather than writing the installed ones separately, makes the two
    // sets equal byte for byte. A test can then make them differ by changing a single file.
    for (auto name : {kHelperExeName, kTunnelExeName, kWintunName}) {
      std::error_code ec;
      std::filesystem::copy_file(app_dir_ / std::string(name), installed_components_dir() / std::string(name),
                                 std::filesystem::copy_options::overwrite_existing, ec);
      ASSERT_FALSE(ec) << ec.message();
    }
  }
};

// The service is never started here, so it stays Stopped throughout. The outcome depends only on
// the target, the deadline and how many status queries fail.
TEST_F(HelperServiceControlTest, TheStateWaitDecidesByTheLastGoodQuery) {
  auto service = register_service("normal");
  auto timings = testing::short_timings();
  // With a poll every 20ms, three failed queries take about 60ms and stay well inside the 400ms
  // window. Queries that go on failing outlast the window long before the 2000ms deadline, so the
  // two endings cannot be confused.
  timings.service_poll = 20ms;
  timings.status_failure_window = 400ms;
  ScopedHelperClientTimings scoped(timings);
  struct Case {
    const char* name;
    ServiceState target;
    std::chrono::milliseconds deadline;
    int failing_queries;   // -1: every query fails
    std::string expected;  // "" for success; otherwise the start of the error
  };
  const std::vector<Case> cases = {
      // The deadline has passed before the first poll: the final query finds the target.
      {"final query", ServiceState::stopped, 0ms, 0, ""},
      {"three failures inside the window", ServiceState::stopped, 2000ms, 3, ""},
      {"failures past the window", ServiceState::stopped, 2000ms, -1, "query service status failed "},
      {"stopped while starting", ServiceState::running, 2000ms, 0,
       "service stopped during startup (exit_code=Win32("},
      {"never there", ServiceState::paused, 100ms, 0,
       "service did not reach Paused within 100ms (state=Stopped, checkpoint=0, wait_hint_ms=0, "
       "exit_code=Win32("},
      {"never there, final query fails", ServiceState::paused, 100ms, -1,
       "service did not reach Paused within 100ms; final status query failed: IO error in winapi call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so a fault that fails every query is lifted before the next
    // case begins.
    std::optional<platform::ScopedFileFault> fault;
    if (c.failing_queries != 0) {
      fault.emplace(platform::FileFault{.op = platform::FileOp::open,
                                        .path_contains = kStatusFile,
                                        .os_code = 5,
                                        .times = c.failing_queries});
    }
    Status waited = wait_for_helper_service_state(service, c.target, c.deadline);
    if (c.expected.empty()) {
      EXPECT_TRUE(waited.ok()) << waited.error().message();
      // Success alone would not show that the failures were met. Three hits prove that three
      // queries failed before a later one found the service Stopped.
      if (c.failing_queries > 0) {
        EXPECT_EQ(fault->hits(), c.failing_queries);
      }
      continue;
    }
    ASSERT_FALSE(waited.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // The tail, such as the exit code's number, is left open.
    EXPECT_EQ(waited.error().message().rfind(c.expected, 0), 0u) << waited.error().message();
  }
  // The consecutive-failure text counts the failures and the time since the first one.
  platform::ScopedFileFault always(
      {.op = platform::FileOp::open, .path_contains = kStatusFile, .os_code = 5});
  const std::string text =
      wait_for_helper_service_state(service, ServiceState::stopped, 2000ms).error().message();
  int failures = 0;
  int spent = 0;
  // The result 2 vouches for the two numbers only: sscanf does not report whether the literal text
  // after its last conversion matched. The find further down checks that part and the cause.
  ASSERT_EQ(std::sscanf(text.c_str(),
                        "query service status failed %d consecutive times over %dms:", &failures, &spent),
            2)
      << text;
  // A 20ms poll fits about twenty failures into the 400ms window, but a busy machine fits fewer.
  // Lower bounds hold in both cases, where exact numbers would not.
  EXPECT_GE(failures, 3);
  EXPECT_GE(spent, 400);
  EXPECT_NE(text.find("ms: IO error in winapi call"), std::string::npos) << text;
}

TEST_F(HelperServiceControlTest, TheRetriedInspectionCountsFailuresAndKeepsToItsBudget) {
  // A service that is not installed is a successful answer without a state, not an error, so it is
  // neither retried nor reported as a failure.
  EXPECT_EQ(runtime_.run(inspect_helper_service_with_retries()).value(), std::nullopt) << "not installed";
  auto service = register_service("normal");
  EXPECT_EQ(runtime_.run(inspect_helper_service_with_retries()).value(),
            std::optional(ServiceState::stopped));

  // The status is read when the service is opened, so the open fails.
  const std::string cause = "Cannot inspect Windows helper service: IO error in winapi call";
  {
    // Two failures are retried; the third ends the inspection.
    platform::ScopedFileFault twice(
        {.op = platform::FileOp::open, .path_contains = kStatusFile, .os_code = 5, .times = 2});
    EXPECT_EQ(runtime_.run(inspect_helper_service_with_retries()).value(),
              std::optional(ServiceState::stopped));
    // The first fault is still in scope but has used up its two failures. This one has no limit,
    // so all three attempts fail and the message carries the count and the last cause.
    platform::ScopedFileFault always(
        {.op = platform::FileOp::open, .path_contains = kStatusFile, .os_code = 5});
    EXPECT_EQ(runtime_.run(inspect_helper_service_with_retries()).error().message(),
              "Windows service inspection failed after 3 attempts: " + cause);
    // A budget too short for the second back-off ends with the last error.
    auto timings = testing::short_timings();
    // The unlimited fault is still in force. The third attempt would fail as well, but the budget
    // runs out first, so the text names 2 failed attempts and not 3.
    timings.inspection_budget = 200ms;
    ScopedHelperClientTimings scoped(timings);
    EXPECT_EQ(
        runtime_.run(inspect_helper_service_with_retries()).error().message(),
        "Windows service inspection exhausted its 200ms retry budget after 2 failed attempts; last error: " +
            cause);
  }
  // An attempt still waiting for the service manager gate when the budget ends is not counted.
  auto timings = testing::short_timings();
  timings.inspection_budget = 100ms;
  ScopedHelperClientTimings scoped(timings);
  // The faults ended with the block above, so the gate is the only obstacle left. It stays held to
  // the end of the test; the inspection spends its 100ms queueing, and the message has neither a
  // failed attempt nor a last error to report.
  auto held =
      runtime_.run(read_gate("Windows service")->acquire_until(std::chrono::steady_clock::now() + 1s));
  ASSERT_EQ(held.outcome, Gate::Outcome::acquired);
  EXPECT_EQ(runtime_.run(inspect_helper_service_with_retries()).error().message(),
            "Windows service inspection exhausted its 100ms retry budget after 0 failed attempts");
}

// Each mode makes the test service end with a different exit code. The stop must report that code
// even though the service did reach Stopped.
TEST_F(HelperServiceControlTest, AStopIsCleanOnlyWithWin32ExitCodeZero) {
  // Nothing is registered yet, so the stop fails at opening the service. A missing service is an
  // error here, unlike in the inspection.
  EXPECT_EQ(stop_helper_service().error().message(), "Cannot open service: IO error in winapi call");
  // The last case shows that the kind of code counts as well as its value: a service-specific 0 is
  // still an incomplete cleanup, and only a Win32 0 is a clean stop.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"normal", ""},
      {"fail", "service stopped with incomplete cleanup (exit_code=ServiceSpecific(1))"},
      {"fail-zero", "service stopped with incomplete cleanup (exit_code=ServiceSpecific(0))"},
  };
  for (const auto& [mode, expected] : cases) {
    SCOPED_TRACE(mode);
    auto service = register_service(mode);
    EXPECT_TRUE(stop_helper_service().ok()) << "a stopped service is left alone";
    start_and_wait_running(service);
    Status stopped = stop_helper_service();
    if (expected.empty()) {
      EXPECT_TRUE(stopped.ok()) << stopped.error().message();
    } else {
      EXPECT_EQ(stopped.error().message(), expected);
    }
    // State 1 is SERVICE_STOPPED. It is checked for the failing modes too: their error speaks of
    // the cleanup, not of a service that is still running.
    EXPECT_EQ(service.query_status()->current_state, 1u);
    // Frees the name, which the next mode registers again.
    ASSERT_TRUE(service.remove().ok());
  }
}

TEST_F(HelperServiceControlTest, InstalledComponentsAreCurrentOnlyWhenTheyMatchAndNoUpdateIsUnderWay) {
  stage_components();
  const auto shipped_tunnel = app_dir_ / std::string(kTunnelExeName);
  // The shipped program's path goes in and the installed program's comes out, so a caller runs the
  // installed copy.
  EXPECT_EQ(ensure_helper_components_current(shipped_tunnel).value(),
            std::string(kInstalledTunnelProgramText));
  EXPECT_FALSE(helper_components_outdated().value());

  // Any marker of an unfinished update makes the installed set outdated.
  for (const auto& marker : helper::component_update_marker_names()) {
    SCOPED_TRACE(marker);
    // An empty file is enough, since the marker's presence decides and not its content. Each one
    // is removed again so that the next marker is tested alone.
    ASSERT_TRUE(platform::write_file(installed_components_dir() / marker, "").ok());
    EXPECT_TRUE(helper_components_outdated().value());
    ASSERT_TRUE(platform::remove_file(installed_components_dir() / marker).ok());
  }

  const std::string outdated =
      "Windows network helper components are outdated; update the network helper first";
  // The tunnel program passed in still matches its installed copy. The mismatch in another
  // component alone has to make the whole set outdated.
  ASSERT_TRUE(
      platform::write_file(installed_components_dir() / std::string(kWintunName), "older wintun").ok());
  EXPECT_EQ(ensure_helper_components_current(shipped_tunnel).error().message(), outdated);
  EXPECT_TRUE(helper_components_outdated().value());
  // The installed library is still the older one, yet the error now names the missing shipped
  // file: without it there is nothing to compare with.
  ASSERT_TRUE(platform::remove_file(app_dir_ / std::string(kWintunName)).ok());
  EXPECT_EQ(ensure_helper_components_current(shipped_tunnel).error().message(),
            "bundled wintun.dll was not found");
}

TEST_F(HelperServiceControlTest, TheVersionProbeAsksForAnUpdateOnlyWhereOneCanHelp) {
  stage_components();
  // One marker is enough here, as the test above goes through each of them.
  const auto marker = installed_components_dir() / helper::component_update_marker_names().front();
  struct Case {
    const char* name;
    std::optional<std::string> service_mode;  // nothing: not installed
    bool running;
    bool standalone;  // a helper outside the service manager owns the pipe
    bool update_marker;
    bool outdated;
  };
  // Two rules run through the table. A standalone helper on the pipe means no update, even with a
  // marker present; otherwise the answer is true when nothing is registered or a marker lies in
  // the installed set, whether the service runs or not.
  const std::vector<Case> cases = {
      {"nothing installed", std::nullopt, false, false, false, true},
      {"only a standalone helper", std::nullopt, false, true, true, false},
      {"stopped, standalone helper", "normal", false, true, true, false},
      {"stopped, current set", "normal", false, false, false, false},
      {"stopped, update under way", "normal", false, false, true, true},
      {"running, current set", "normal", true, false, false, false},
      {"running, update under way", "normal", true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<platform::ServiceHandle> service;
    if (c.service_mode) {
      service.emplace(register_service(*c.service_mode));
      if (c.running) start_and_wait_running(*service);
    }
    // This fake closes each connection without a reply, so an expected false cannot come from a
    // version it reported. It goes away at the end of the pass and leaves the pipe free for the
    // next case.
    std::optional<testing::FakeHelperPipeServer> standalone;
    if (c.standalone)
      standalone.emplace([](const std::string&, std::size_t) { return testing::FakeReply::close(); });
    if (c.update_marker) {
      ASSERT_TRUE(platform::write_file(marker, "").ok());
    }

    auto probed = runtime_.run(probe_helper_version());
    ASSERT_TRUE(probed.ok()) << probed.error().message();
    EXPECT_EQ(*probed, c.outdated);

    // The component set is staged once for all cases, so a marker left behind would make the later
    // ones outdated.
    if (c.update_marker) {
      ASSERT_TRUE(platform::remove_file(marker).ok());
    }
    if (service) {
      if (c.running) {
        ASSERT_TRUE(stop_helper_service().ok());
      }
      ASSERT_TRUE(service->remove().ok());
    }
  }
}

}  // namespace
}  // namespace corvane::client
