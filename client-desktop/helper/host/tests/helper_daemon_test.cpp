// The daemon in this process against the supervisor doubles: start-up order, boot recovery and
// readiness failures, the service stop path and the shutdown's clean-up.
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/debug_text.h"
#include "control_pipe/testing/pipe_client.h"
#include "files/logging.h"
#include "files/panic_hook.h"
#include "files/rotating_log_file.h"
#include "helper_contracts/helper_paths.h"
#include "helper_contracts/testing/fake_tunnel_supervisor.h"
#include "helper_host/helper_daemon.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/named_pipe.h"
#include "platform/process.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_object_namespace.h"
#include "platform/testing/temp_folder.h"

namespace corvane::helper {
namespace {

using namespace std::chrono_literals;

// Runs the daemon on a second thread of the test process, with a temporary machine root, fake
// services and a log file the tests read back. What the callbacks report is collected in events_
// under mutex_.
class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest() {
    env_.set(std::string(platform::kMachineRootVariable), root_.path().string());
    env_.set("CORVANE_LOG", std::nullopt);
    // Clears a pipeline that an earlier test in this process may have left before the one writing
    // to test.log is installed.
    reset_logging_for_testing();
    auto log = open_rotating_log(root_ / "test.log", kHelperLogMaxBytes, kHelperLogMaxFiles);
    install_logging(LoggingConfig{LogFilter::standard(std::nullopt), *log, false, false});
    // Keeps the daemon from setting up logging of its own, so its lines land in test.log.
    settings_.install_logging = false;
    // Hands out the fixture's own fakes, so a test can prepare their results before start() and
    // read their recorded calls afterwards.
    settings_.services = [this](const HelperRuntime&) {
      return HelperServices{supervisor_, dns_, counters_};
    };
  }
  // The body runs before the members are destroyed, so logging is reset while the folder with
  // test.log still exists.
  ~DaemonTest() override { reset_logging_for_testing(); }

  // The daemon thread reads settings_ through this, so a test changes the settings before calling
  // start(). The future comes from std::async and its destructor waits for the thread, so the
  // daemon has to be told to stop before the test leaves.
  std::future<Status> start(DaemonInputs inputs) {
    return std::async(std::launch::async, [this, inputs = std::move(inputs)]() mutable {
      return run_helper_daemon_to_completion(std::move(inputs), settings_);
    });
  }
  // Called from the daemon's callbacks while the test thread reads, hence the lock here and the
  // copy made in events().
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Polls up to 500 times with 10 ms between, about 5 s, and returns false when the event never
  // came.
  bool wait_for_event(const std::string& event) {
    for (int i = 0; i < 500; ++i) {
      auto seen = events();
      if (std::find(seen.begin(), seen.end(), event) != seen.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Inputs as the service entry would give them: a stop channel and two reporting callbacks. The
  // callbacks capture the fixture, which must therefore outlive the daemon.
  DaemonInputs service_inputs(StopRequestChannel::Receiver receiver) {
    DaemonInputs inputs;
    inputs.stop_requests.emplace(std::move(receiver));
    inputs.report_ready = [this]() -> Status {
      record("ready");
      return {};
    };
    inputs.report_stop_pending = [this]() -> Status {
      record("stop pending");
      // Reports a failure after recording the event, so each test that stops the daemon this way
      // also shows that a refused report does not prevent the shutdown.
      return Error("Failed to report helper shutdown: IO error in winapi call");
    };
    return inputs;
  }
  // Reads at most 16 MiB (1 << 24 bytes); an unreadable log gives an empty text, which then fails
  // the searches for expected lines.
  std::string log_text() { return platform::read_file_bounded(root_ / "test.log", 1 << 24).value_or(""); }

  platform::testing::TempFolder root_;
  platform::testing::ScopedEnv env_;
  platform::testing::ScopedObjectNamespace namespace_;
  std::shared_ptr<testing::FakeTunnelSupervisor> supervisor_ =
      std::make_shared<testing::FakeTunnelSupervisor>();
  std::shared_ptr<testing::FakeDnsPolicy> dns_ = std::make_shared<testing::FakeDnsPolicy>();
  std::shared_ptr<testing::FakeCounterReader> counters_ = std::make_shared<testing::FakeCounterReader>();
  DaemonSettings settings_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(DaemonTest, AServiceStopRunsTheShutdownInOrder) {
  auto [sender, receiver] = StopRequestChannel::create();
  auto daemon = start(service_inputs(std::move(receiver)));
  ASSERT_TRUE(wait_for_event("ready"));
  const std::string pid = std::to_string(platform::current_process_id());
  // The marker and the pipe are checked after "ready" was seen, so both have to exist by the time
  // readiness is reported.
  EXPECT_EQ(platform::read_file_bounded(pid_marker_path(), 100).value_or(""), pid);
  EXPECT_EQ(dns_->recoveries, 1);
  EXPECT_TRUE(platform::probe_pipe("\\\\.\\pipe\\corvane-vpn").ok());
  ASSERT_TRUE(sender.send());
  ASSERT_EQ(daemon.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(daemon.get().ok());
  EXPECT_EQ(events(), (std::vector<std::string>{"ready", "stop pending"}));
  // The stop is the only call the fake recorded: start-up itself did not touch the tunnel.
  EXPECT_EQ(supervisor_->calls, std::vector<std::string>{"stop"});
  EXPECT_FALSE(platform::path_exists(pid_marker_path()));
  EXPECT_FALSE(platform::path_exists(status_file_path()));
  const std::string log = log_text();
  // Offsets in the log stand for time: the request is received, then the refused StopPending
  // report is noted, then the shutdown begins.
  const auto received = log.find("Received SCM stop signal");
  const auto warned =
      log.find("could not report StopPending to SCM error=\"Failed to report helper shutdown");
  const auto shutting = log.find("Shutting down helper...");
  ASSERT_NE(received, std::string::npos);
  ASSERT_NE(warned, std::string::npos);
  EXPECT_LT(received, warned);
  EXPECT_LT(warned, shutting);
  EXPECT_NE(log.find("VPN helper stopped cleanly"), std::string::npos);
}

TEST_F(DaemonTest, AFailedBootRecoveryEndsBeforeAnyMarkerOrReadiness) {
  // Must be set before start(), since the daemon runs recovery as part of its start-up.
  dns_->recovery_result = Error("cannot open NRPT root");
  // The sender stays in scope to the end of the test, so the daemon cannot have ended because its
  // stop channel was disconnected.
  auto [sender, receiver] = StopRequestChannel::create();
  auto daemon = start(service_inputs(std::move(receiver)));
  ASSERT_EQ(daemon.wait_for(5s), std::future_status::ready);
  auto result = daemon.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "helper startup recovery failed: cannot open NRPT root");
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(platform::path_exists(pid_marker_path()));
  EXPECT_FALSE(platform::path_exists(status_file_path()));
  EXPECT_TRUE(supervisor_->calls.empty());
}

TEST_F(DaemonTest, AFailedReadinessReportEndsWithItsErrorAndSkipsTheShutdown) {
  DaemonInputs inputs;
  auto [sender, receiver] = StopRequestChannel::create();
  inputs.stop_requests.emplace(std::move(receiver));
  // Replaces the callback from service_inputs with one that fails; no stop is sent, so the failed
  // report alone has to end the daemon.
  inputs.report_ready = [] {
    return Status(Error("Failed to report helper readiness: IO error in winapi call"));
  };
  auto daemon = start(std::move(inputs));
  ASSERT_EQ(daemon.wait_for(5s), std::future_status::ready);
  auto result = daemon.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Failed to report helper readiness: IO error in winapi call");
  EXPECT_TRUE(supervisor_->calls.empty());
  // The marker is still there because the shutdown, which would remove it, was skipped. The empty
  // call list above shows the same for the tunnel stop.
  EXPECT_TRUE(platform::path_exists(pid_marker_path()));
}

TEST_F(DaemonTest, AnUnwritableStatusFileIsAWarningAndAFailedTunnelStopTheResult) {
  ASSERT_TRUE(platform::create_dir_all(status_file_path()).ok());  // a folder where the file goes
  supervisor_->stop_result = Error("ziti-edge-tunnel.exe still running");
  auto [sender, receiver] = StopRequestChannel::create();
  auto daemon = start(service_inputs(std::move(receiver)));
  // Readiness is reached although the status file cannot be written.
  ASSERT_TRUE(wait_for_event("ready"));
  ASSERT_TRUE(sender.send());
  ASSERT_EQ(daemon.wait_for(5s), std::future_status::ready);
  auto result = daemon.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "ziti-edge-tunnel.exe still running");
  // The failed tunnel stop becomes the daemon's result, yet the rest of the clean-up still ran and
  // removed the marker.
  EXPECT_FALSE(platform::path_exists(pid_marker_path()));
  const std::string log = log_text();
  EXPECT_NE(
      log.find("helper status atomic write unavailable; retaining previous complete status; IPC remains "
               "authoritative path=" +
               debug_quoted(status_file_path().string())),
      std::string::npos);
  EXPECT_NE(
      log.find(
          "VPN helper stopped with incomplete platform cleanup error=\"ziti-edge-tunnel.exe still running\""),
      std::string::npos);
}

// Panics inside a session's status request; the message carries a token-like text so that the
// redaction has something to remove.
class PanickingSupervisor : public testing::FakeTunnelSupervisor {
 public:
  boost::asio::awaitable<SupervisorStatus> collect_supervisor_status() override {
    panic("status snapshot failed with access_token=abc");
  }
};

// One request on a fresh connection, from a client io_context of its own.
testing::Conversation ask(std::string request) {
  // A separate loop on the test's thread keeps the client independent of the daemon's. run()
  // returns once the conversation is over, so the future is ready when it is read.
  boost::asio::io_context io;
  // The request is a by-value parameter and the lambda captures nothing, so the coroutine frame
  // owns what it uses after the lambda call has returned.
  auto task = [](std::string r) -> boost::asio::awaitable<std::optional<testing::Conversation>> {
    co_return co_await testing::converse(std::move(r), 1, std::chrono::seconds(5));
  };
  auto result = boost::asio::co_spawn(io, task(std::move(request)), boost::asio::use_future);
  io.run();
  return std::move(*result.get());
}

TEST_F(DaemonTest, APanicInASessionIsLoggedRedactedAndTheHelperServesOn) {
  settings_.install_logging = true;  // the test's log pipeline stays; the panic hook is installed
  auto panicking = std::make_shared<PanickingSupervisor>();
  // Only the supervisor is exchanged; the DNS and counter fakes stay. The shared pointer is
  // captured by value, so the object lives as long as the factory.
  settings_.services = [this, panicking](const HelperRuntime&) {
    return HelperServices{panicking, dns_, counters_};
  };
  auto [sender, receiver] = StopRequestChannel::create();
  auto daemon = start(service_inputs(std::move(receiver)));
  ASSERT_TRUE(wait_for_event("ready"));
  ::testing::internal::CaptureStderr();
  auto lost = ask(R"({"cmd":"ziti_status"})"
                  "\n");
  // The panic ends the session before a reply is written, so the client sees no line at all.
  EXPECT_TRUE(lost.lines.empty());
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  // A second connection is answered normally, which shows that only the one session was lost.
  EXPECT_EQ(ask(R"({"cmd":"stats"})"
                "\n")
                .lines,
            std::vector<std::string>{"{}"});
  ASSERT_TRUE(sender.send());
  ASSERT_EQ(daemon.wait_for(5s), std::future_status::ready);
  const std::string log = log_text();
  EXPECT_NE(log.find("process panic component=\"windows-helper\""), std::string::npos) << log;
  EXPECT_NE(log.find("payload=\"[REDACTED: sensitive panic payload omitted]\""), std::string::npos);
  // The secret must be missing from both outputs, the log file and standard error, because the
  // panic text could leave by either.
  EXPECT_EQ(log.find("access_token=abc"), std::string::npos);
  EXPECT_EQ(stderr_text.find("access_token=abc"), std::string::npos);
  EXPECT_NE(log.find("helper IPC client task failed: "), std::string::npos);
}

}  // namespace
}  // namespace corvane::helper
