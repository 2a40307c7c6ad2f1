// The tray's disconnect-and-quit: the tunnel is stopped under the tunnel lock before the
// application exits; a stop that is not confirmed calls the quit off with the window restored,
// the prior VPN state back with the error, and "app://quit-failed"; only a helper that no service
// manager owns is asked to shut down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/client_setup.h"
#include "app/client_subsystems.h"
#include "app/persisted_state.h"
#include "app/tray_quit.h"
#include "files/app_data_dir.h"
#include "platform/file_system.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#include "shell/testing/recording_app.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using shell::testing::RecordingApp;

// The stubbed stop returns this text and the tests look for it in the event, the VPN state and the
// combined error.
constexpr std::string_view kStopError = "Unable to confirm VPN stop after helper recovery: pipe closed";

class TrayQuit : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", folder_.path().string());
    env_.set("LOCALAPPDATA", folder_.path().string());
    // The app and the fixture share these objects, so a test can prepare and inspect the same
    // state that the quit works on.
    app_.states().manage_shared(tray_);
    app_.states().manage_shared(state_);
    {
      // Starts out connected with an address, so that a quit which is called off has something
      // recognisable to restore.
      auto vpn = state_->vpn_state.lock();
      (*vpn)->status = VpnStatus::Connected;
      (*vpn)->tunnel_ip = "100.64.10.7";
    }
    app_.main.visible = false;
    auto subsystems = std::make_shared<ClientSubsystems>();
    // Stands in for stopping the tunnel. It counts the call, notes whether the tunnel lock is
    // held, waits for as long as hold_stop_ is set, and then fails if a failure is still due.
    subsystems->quit.stop_tunnel = [this](AppState& state) -> asio::awaitable<Status> {
      // Counted before the waiting loop, so a test can tell from the count that a quit has got as
      // far as the stop.
      stop_calls_.fetch_add(1);
      lock_held_during_stop_ = state.tunnel_operation_lock->is_held();
      auto executor = co_await asio::this_coro::executor;
      while (hold_stop_.load()) {
        // Waiting on a timer gives the executor's thread back between checks; a sleep would block
        // whatever else runs there.
        asio::steady_timer tick(executor, 5ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      if (stop_failures_.load() > 0) {
        // Each failure is used up: with stop_failures_ at 1 the first stop fails and the next one
        // succeeds.
        stop_failures_.fetch_sub(1);
        co_return Error(std::string(kStopError));
      }
      co_return Status{};
    };
    subsystems->quit.inspect_helper_service = [this]() -> asio::awaitable<Result<std::optional<int>>> {
      co_return service_state_;
    };
    subsystems->quit.request_helper_shutdown = [this]() -> asio::awaitable<Status> {
      shutdown_calls_.fetch_add(1);
      // The request fails every time, so the tests that still expect exit code 0 also show that a
      // helper which cannot be reached does not hold up the quit.
      co_return Error("helper pipe is not available");
    };
    app_.states().manage_shared(subsystems);
  }

  // Waits until the quit exits the application or is called off.
  void wait_for_quit_end(std::size_t quit_failures_before = 0) {
    wait_for_quit_end(app_, quit_failures_before);
  }
  void wait_for_quit_end(RecordingApp& app, std::size_t quit_failures_before = 0) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      // An exit with code 0 counts as requested here, because the value is absent until there is
      // an exit. The number of failures is compared with an earlier count, so that an old event
      // does not end the wait for a later quit.
      if (app.exit_requested() || events_named(app, "app://quit-failed").size() > quit_failures_before)
        return;
      std::this_thread::sleep_for(2ms);
    }
    // FAIL leaves this helper but not the test that called it, so the checks after the call still
    // run.
    FAIL() << "the quit neither exited nor was called off";
  }
  std::vector<OrderedJson> events_named(std::string_view name) { return events_named(app_, name); }
  static std::vector<OrderedJson> events_named(RecordingApp& app, std::string_view name) {
    std::vector<OrderedJson> found;
    for (const auto& text : app.delivered()) {
      auto message = OrderedJson::parse(text);
      // Comparing the parsed name, not the raw text, keeps a name that merely appears inside
      // another event's payload from matching.
      if (message["event"] == name) found.push_back(message["payload"]);
    }
    return found;
  }
  std::vector<OrderedJson> quit_failed_events() { return events_named("app://quit-failed"); }
  // Returns a copy, and takes the recovering lock so that the state can be read even after a
  // holder has failed.
  VpnState vpn_state() { return *state_->vpn_state.lock_recovering(); }
  std::optional<std::string> intent_file() {
    auto text = read_app_data_file(kUserIntentFileName);
    return text ? *text : std::nullopt;
  }

  platform::testing::TempFolder folder_;
  platform::testing::ScopedEnv env_;
  RecordingApp app_;
  std::shared_ptr<TrayRuntimeState> tray_ = std::make_shared<TrayRuntimeState>();
  std::shared_ptr<AppState> state_ =
      make_app_state({}, make_token_cell(), make_token_cell(), make_settings_cell({}), nullptr, nullptr);
  // The counters and switches are atomic because the quit runs while the test thread is watching
  // or changing them.
  std::atomic<int> stop_calls_{0};
  std::atomic<int> stop_failures_{0};
  std::atomic<bool> hold_stop_{false};
  std::atomic<bool> lock_held_during_stop_{false};
  std::atomic<int> shutdown_calls_{0};
  // An empty optional means that no service is installed, a number is the state of an installed
  // one, and an error leaves the ownership unknown. It is a plain member, so a test sets it before
  // it starts the quit.
  Result<std::optional<int>> service_state_ = std::optional<int>();
};

TEST_F(TrayQuit, AConfirmedStopRecordsTheIntentAndExitsZeroAfterAskingAStandaloneHelperToLeave) {
  handle_tray_menu_event(app_, kTrayQuitItem);
  wait_for_quit_end();
  EXPECT_EQ(app_.exit_requested(), 0);
  EXPECT_EQ(stop_calls_.load(), 1);
  EXPECT_TRUE(lock_held_during_stop_.load());
  EXPECT_FALSE(state_->tunnel_operation_lock->is_held());
  EXPECT_EQ(shutdown_calls_.load(), 1) << "no service owns the helper: it is asked to shut down";
  EXPECT_EQ(intent_file(), "disconnected");
  // Raised from 0 to 1 by the quit, so a connection attempt that started under the old id is
  // superseded.
  EXPECT_EQ(state_->connect_attempt_id.load(), 1u);
  // Stays set after a successful quit, which is why a test that quits again with the same tray
  // state must clear it.
  EXPECT_TRUE(tray_->quit_in_progress.load());
  auto states = events_named("vpn://state");
  // A successful quit announces its interim state and nothing afterwards; a second event belongs
  // to a quit that was called off.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["status"], "Connecting");
  EXPECT_EQ(states[0]["error"], nullptr);
  EXPECT_TRUE(quit_failed_events().empty());
}

TEST_F(TrayQuit, AHelperOwnedByTheServiceManagerOrOfUnknownOwnershipIsLeftAlone) {
  for (Result<std::optional<int>> service :
       {Result<std::optional<int>>(std::optional<int>(4)), Result<std::optional<int>>(std::optional<int>(1)),
        Result<std::optional<int>>(Error("IO error in winapi call"))}) {
    service_state_ = service;
    // Left set by the quit of the previous round; without this the next one would be ignored as a
    // repeat.
    tray_->quit_in_progress = false;
    shutdown_calls_ = 0;
    // The exit request stays recorded in an app, so a reused one would end the wait at once. The
    // new app shares the tray, the state and the stubs with the fixture.
    RecordingApp app;
    app.states().manage_shared(tray_);
    app.states().manage_shared(state_);
    app.states().manage_shared(app_.try_state<ClientSubsystems>());
    handle_tray_menu_event(app, kTrayQuitItem);
    wait_for_quit_end(app);
    EXPECT_EQ(app.exit_requested(), 0);
    // An error must not be taken to mean that there is no service, or a helper that belongs to one
    // would be shut down.
    EXPECT_EQ(shutdown_calls_.load(), 0) << (service ? "installed service" : "unknown ownership");
  }
}

TEST_F(TrayQuit, AFailedStopCallsTheQuitOffRestoresWindowAndStateAndASecondQuitWorks) {
  stop_failures_ = 1;
  handle_tray_menu_event(app_, kTrayQuitItem);
  wait_for_quit_end();
  EXPECT_FALSE(app_.exit_requested());
  auto failed = quit_failed_events();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], kStopError);
  EXPECT_FALSE(tray_->quit_in_progress.load());
  EXPECT_TRUE(app_.main.visible) << "the window is restored";
  EXPECT_EQ(shutdown_calls_.load(), 0);
  VpnState after = vpn_state();
  EXPECT_EQ(after.status, VpnStatus::Connected);
  // The restored state differs from the former one in this field: status and address come back,
  // and the stop error is added.
  EXPECT_EQ(after.error, kStopError);
  EXPECT_EQ(after.tunnel_ip, "100.64.10.7");
  auto states = events_named("vpn://state");
  // The first event is the quit's own "Connecting", the second the restored state with the error.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1]["status"], "Connected");
  EXPECT_EQ(states[1]["error"], kStopError);
  EXPECT_FALSE(state_->tunnel_operation_lock->is_held());

  handle_tray_menu_event(app_, kTrayQuitItem);
  // One failure event is already recorded, so the wait must start from 1; from 0 it would return
  // before the second quit had finished.
  wait_for_quit_end(1);
  EXPECT_EQ(app_.exit_requested(), 0);
  EXPECT_EQ(stop_calls_.load(), 2);
}

TEST_F(TrayQuit, AFailedStopRestoresTheStateTheTunnelHadNotConnected) {
  {
    // Replaces the connected state from SetUp, to show that a failed stop brings back the state
    // before the quit and not simply "Connected".
    auto vpn = state_->vpn_state.lock();
    (*vpn)->status = VpnStatus::Disconnected;
    (*vpn)->tunnel_ip.reset();
  }
  stop_failures_ = 1;
  handle_tray_menu_event(app_, kTrayQuitItem);
  wait_for_quit_end();
  EXPECT_EQ(vpn_state().status, VpnStatus::Disconnected);
  EXPECT_EQ(vpn_state().error, kStopError);
}

TEST_F(TrayQuit, AnIntentThatCannotBeWrittenCallsTheQuitOffEvenAfterAStop) {
  // The data folder cannot exist below a regular file.
  ASSERT_TRUE(platform::write_file(folder_.path() / "plain", "x"));
  env_.set("APPDATA", (folder_.path() / "plain" / "Roaming").string());
  env_.set("LOCALAPPDATA", (folder_.path() / "plain" / "Local").string());
  handle_tray_menu_event(app_, kTrayQuitItem);
  wait_for_quit_end();
  EXPECT_FALSE(app_.exit_requested());
  auto failed = quit_failed_events();
  ASSERT_EQ(failed.size(), 1u);
  const std::string text = failed[0];
  // rfind with start position 0 can match only at the beginning, so this checks the prefix and
  // leaves the system's own error text open.
  EXPECT_EQ(
      text.rfind(
          "VPN stopped, but the disconnected state could not be persisted for restart: Failed to persist "
          "user_intent=disconnected: ",
          0),
      0u)
      << text;
  EXPECT_EQ(vpn_state().status, VpnStatus::Connecting)
      << "the tunnel is stopped; the state stays as the quit set it";

  // Now the stop fails as well as the intent write. The quit reports both in one text, the stop
  // error first.
  stop_failures_ = 1;
  handle_tray_menu_event(app_, kTrayQuitItem);
  wait_for_quit_end(1);
  failed = quit_failed_events();
  ASSERT_EQ(failed.size(), 2u);
  const std::string both = failed[1];
  EXPECT_EQ(both.rfind(std::string(kStopError) + "; reconnect intent cleanup failed: Failed to persist", 0),
            0u)
      << both;
}

TEST_F(TrayQuit, APoisonedVpnStateLockDoesNotPreventQuitting) {
  try {
    // Unwinding through this guard poisons the lock, as a failing holder in the client would.
    auto guard = state_->vpn_state.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state_->vpn_state.is_poisoned());
  handle_tray_menu_event(app_, kTrayQuitItem);
  wait_for_quit_end();
  EXPECT_EQ(app_.exit_requested(), 0);
  EXPECT_EQ(stop_calls_.load(), 1);
}

TEST_F(TrayQuit, ASecondQuitWhileOneRunsIsIgnoredAndRestoresAreHeldBack) {
  // Set before the quit starts, so that its stop cannot finish before the other menu events
  // arrive.
  hold_stop_ = true;
  handle_tray_menu_event(app_, kTrayQuitItem);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waits until the first quit is inside its stop; only then are the next two events certain to
  // meet a running quit.
  while (stop_calls_.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  handle_tray_menu_event(app_, kTrayQuitItem);
  handle_tray_menu_event(app_, kTrayShowItem);
  EXPECT_FALSE(app_.main.visible) << "no restore while the quit runs";
  // Lets the held stop go on, and the first quit ends as usual.
  hold_stop_ = false;
  wait_for_quit_end();
  // Still one stop: the second quit was dropped, not queued to run after the first.
  EXPECT_EQ(stop_calls_.load(), 1);
  EXPECT_EQ(app_.exit_requested(), 0);
}

TEST_F(TrayQuit, ShowRestoresTheWindowAndOtherItemsDoNothing) {
  // An unknown item id is ignored: it neither shows the window nor starts a quit.
  handle_tray_menu_event(app_, "other");
  EXPECT_FALSE(app_.main.visible);
  handle_tray_menu_event(app_, kTrayShowItem);
  EXPECT_TRUE(app_.main.visible);
  EXPECT_FALSE(tray_->quit_in_progress.load());
}

}  // namespace
}  // namespace corvane::client
