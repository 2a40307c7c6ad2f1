// The set-up sequence in one process: the seams are called in order with the shared pieces, a
// failing link broker stops set-up before the log, the evidence and the tray; and the session
// marker with its unclean-exit evidence.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/app_state.h"
#include "app/client_setup.h"
#include "app/client_subsystems.h"
#include "app/session_evidence.h"
#include "files/app_data_dir.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#include "shell/testing/recording_app.h"
#include "test_page.h"

namespace corvane::client {

// Runs setup_app against a recording app with fake subsystem seams, and checks the session marker
// in a temporary folder. LlmProxyState and BrokerState are the test's own bodies for types the
// seams pass around by shared pointer; the proxy one keeps the cells it was given and a log of
// calls. The Setup fixture fills a ClientSubsystems whose lambdas write into fixture members and
// shares it with the app; a test then calls setup_app and reads those members back. The
// SessionEvidence tests need no app: they call record_desktop_session directly and read the files
// it leaves.
struct LlmProxyState {
  TokenCell access_token;
  TokenCell llm_token;
  SettingsCell settings;
  std::vector<std::string> calls;
};
// Stays outside the unnamed namespace, so that it is the very type the seam signatures name; a
// struct of the same name inside it would be a different type.
struct BrokerState {
  int number = 7;
};

namespace {

using namespace std::chrono_literals;
using shell::testing::RecordingApp;

class SessionEvidence : public ::testing::Test {
 protected:
  // Names the folder without creating it, so record_desktop_session has to make it; a test that
  // plants an old marker must create it first.
  std::filesystem::path folder() const { return folder_.path() / "ai.corvane.vpn"; }
  // A failed read gives nullopt, a missing file included, so tests also use this as an existence
  // check.
  std::optional<std::string> read(std::string_view name) const {
    auto text = platform::read_file_bounded(folder() / std::string(name), 1 << 20);
    if (!text) return std::nullopt;
    return *text;
  }
  platform::testing::TempFolder folder_;
};

TEST(SessionMarker, HasItsFixedOneLineForm) {
  // 1767225600 seconds is the start of 2026 in UTC, and 250000000 nanoseconds give the .250; with
  // zero nanoseconds, as in the evidence below, the fraction is left out entirely.
  UtcInstant started{1767225600, 250000000};
  EXPECT_EQ(desktop_session_marker_text(4242, started, "0f4c2b9e-0000-4000-8000-000000000001", "1.0.28"),
            "component=desktop pid=4242 started_at=2026-01-01T00:00:00.250+00:00 "
            "nonce=0f4c2b9e-0000-4000-8000-000000000001 version=1.0.28");
  // The old marker is trimmed at both ends before it is quoted, and just the flag that is set
  // appears in marker_flags. Lines end in CRLF.
  EXPECT_EQ(
      unclean_exit_evidence_text({1767225600, 0}, TextPrefix{"  component=desktop pid=1 \n", false, true}),
      "detected_at=2026-01-01T00:00:00+00:00\r\nmarker_flags=invalid-utf8\r\nprevious=component=desktop "
      "pid=1\r\n");
}

TEST_F(SessionEvidence, AFirstStartWritesOnlyTheMarkerWhichTheGuardRemovesAtShutdown) {
  auto outcome = record_desktop_session(folder(), "1.0.28");
  ASSERT_TRUE(outcome.guard);
  EXPECT_FALSE(outcome.previous_found);
  EXPECT_FALSE(read(kUncleanSessionFileName));
  auto marker = read(kSessionMarkerFileName);
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, outcome.guard->text());
  // rfind from position 0 can match only at the very start, so this is a prefix test; the start
  // time and nonce after it change with each run.
  EXPECT_EQ(
      marker->rfind(
          "component=desktop pid=" + std::to_string(platform::current_process_id()) + " started_at=", 0),
      0u);
  EXPECT_EQ(marker->find('\n'), std::string::npos);
  outcome.guard.reset();
  EXPECT_FALSE(read(kSessionMarkerFileName)) << "an orderly shutdown removes the marker";
}

TEST_F(SessionEvidence, AnOldMarkerOf5000BytesIsPreservedTruncatedAndReplaced) {
  ASSERT_TRUE(platform::create_dir_all(folder()));
  ASSERT_TRUE(platform::write_file(folder() / std::string(kSessionMarkerFileName), std::string(5000, 'a')));
  auto outcome = record_desktop_session(folder(), "1.0.28");
  ASSERT_TRUE(outcome.guard);
  EXPECT_TRUE(outcome.previous_found);
  auto evidence = read(kUncleanSessionFileName);
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->rfind("detected_at=", 0), 0u);
  // 2000 of the 5000 bytes are kept. The CRLF straight after the last 'a' in the expected text is
  // what rules out a longer copy.
  EXPECT_NE(evidence->find("+00:00\r\nmarker_flags=truncated\r\nprevious=" + std::string(2000, 'a') + "\r\n"),
            std::string::npos)
      << *evidence;
  // The file now holds this run's text, so the evidence had to be taken from the old marker before
  // it was replaced.
  EXPECT_EQ(read(kSessionMarkerFileName), outcome.guard->text());
}

TEST_F(SessionEvidence, TheGuardLeavesAMarkerWrittenByAnotherRun) {
  auto first = record_desktop_session(folder(), "1.0.28");
  ASSERT_TRUE(first.guard);
  auto second = record_desktop_session(folder(), "1.0.28");  // another run replaced the marker
  ASSERT_TRUE(second.guard);
  EXPECT_NE(first.guard->text(), second.guard->text()) << "every run draws a new nonce";
  // Both guards have the same path, so the file's existence alone cannot tell the first one
  // whether the marker is still its own.
  first.guard.reset();
  EXPECT_EQ(read(kSessionMarkerFileName), second.guard->text());
}

TEST_F(SessionEvidence, AFolderThatCannotBeCreatedSkipsTheEvidence) {
  // A regular file where the parent folder should be makes folder creation fail without any change
  // to permissions.
  ASSERT_TRUE(platform::write_file(folder_.path() / "plain", "x"));
  auto outcome = record_desktop_session(folder_.path() / "plain" / "ai.corvane.vpn", "1.0.28");
  EXPECT_FALSE(outcome.guard);
}

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variables must point into the temporary folder before setup_app looks up the data
    // folder, or the marker would land in the real profile.
    env_.set("APPDATA", (folder_.path() / "Roaming").string());
    env_.set("LOCALAPPDATA", (folder_.path() / "Local").string());
    ASSERT_TRUE(platform::create_dir_all(folder_.path() / "Roaming"));
    app_.states().manage_shared(std::make_shared<TrayRuntimeState>());
    app_.states().manage_shared(std::make_shared<OAuthServerRegistry>());
    auto& seams = *subsystems_;
    seams.model_proxy.init_state = [this](TokenCell access, TokenCell llm, SettingsCell settings) {
      proxy_ = std::make_shared<LlmProxyState>(LlmProxyState{access, llm, settings, {"init"}});
      return proxy_;
    };
    seams.model_proxy.install_app_handle_callback = [](const std::shared_ptr<LlmProxyState>& proxy,
                                                       shell::App&) { proxy->calls.push_back("install"); };
    seams.model_proxy.start_once = [](const std::shared_ptr<LlmProxyState>& proxy) {
      proxy->calls.push_back("start");
    };
    seams.link_broker.new_state = [] { return std::make_shared<BrokerState>(); };
    seams.link_broker.start = [this](shell::App& app, std::shared_ptr<BrokerState> broker) -> Status {
      // Looked up at the moment of the call: after setup_app returns, nobody could tell whether
      // the state was there before the broker started.
      broker_started_with_state_ = app.try_state<AppState>() != nullptr;
      started_broker_ = broker;
      if (broker_failure_) return Error("Cannot write cvcli_broker.json: access denied");
      return {};
    };
    auto watcher = [this](shell::App&) -> boost::asio::awaitable<void> {
      // An awaitable starts lazily, so the count rises only if set-up really spawns the coroutine
      // and does not merely call the seam.
      watchers_.fetch_add(1);
      co_return;
    };
    seams.revoke_watcher = watcher;
    seams.auth_refresh_monitor = watcher;
    // The app shares this object, so a test can still change the seams through subsystems_ until
    // it calls setup_app.
    app_.states().manage_shared(subsystems_);
  }
  std::filesystem::path data_folder() const { return folder_.path() / "Roaming" / "ai.corvane.vpn"; }

  // Declared first and so destroyed last, after the environment and the app that refer to it.
  platform::testing::TempFolder folder_;
  platform::testing::ScopedEnv env_;
  RecordingApp app_{{}, testing::test_page_context()};
  std::shared_ptr<ClientSubsystems> subsystems_ = std::make_shared<ClientSubsystems>();
  std::shared_ptr<LlmProxyState> proxy_;
  std::shared_ptr<BrokerState> started_broker_;
  bool broker_started_with_state_ = false;
  bool broker_failure_ = false;
  std::atomic<int> watchers_{0};
};

TEST_F(Setup, BuildsTheStateFromTheSeamsAndStartsEveryPieceInOrder) {
  ASSERT_TRUE(setup_app(app_));
  auto state = app_.try_state<AppState>();
  ASSERT_TRUE(state);
  EXPECT_TRUE(broker_started_with_state_) << "the state is registered before the broker starts";
  EXPECT_EQ(state->broker, started_broker_);
  ASSERT_EQ(state->llm_proxy, proxy_);
  EXPECT_EQ(proxy_->access_token, state->access_token_cell);
  EXPECT_EQ(proxy_->llm_token, state->llm_token_cell);
  EXPECT_EQ(proxy_->settings, state->settings);
  EXPECT_EQ(proxy_->calls, (std::vector<std::string>{"init", "install", "start"}));
  // The watchers may still be on their way when setup_app returns, so the test polls; the 5 s
  // limit turns a missing watcher into a failed check, not a hang.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (watchers_.load() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(watchers_.load(), 2);
  auto guard = app_.try_state<DesktopSessionGuard>();
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->path(), data_folder() / std::string(kSessionMarkerFileName));
  EXPECT_TRUE(platform::path_exists(guard->path()));
  EXPECT_TRUE(app_.state<TrayRuntimeState>().tray_available.load());
  EXPECT_EQ(app_.tray.menu.size(), 3u);
  // This local reference would keep the guard, and with it the marker, alive beyond finish().
  guard.reset();
  app_.finish();
  EXPECT_FALSE(platform::path_exists(data_folder() / std::string(kSessionMarkerFileName)));
}

TEST_F(Setup, AFailingBrokerStartFailsSetUpBeforeTheEvidenceAndTheTray) {
  broker_failure_ = true;
  Status result = setup_app(app_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Cannot write cvcli_broker.json: access denied");
  EXPECT_FALSE(platform::path_exists(data_folder() / std::string(kSessionMarkerFileName)));
  EXPECT_FALSE(app_.try_state<DesktopSessionGuard>());
  EXPECT_FALSE(app_.state<TrayRuntimeState>().tray_available.load());
  // The proxy state is built before the broker starts, but its callback and its start come
  // afterwards, so the log ends at "init".
  EXPECT_EQ(proxy_->calls, std::vector<std::string>{"init"}) << "the proxy is not started";
  EXPECT_EQ(watchers_.load(), 0);
}

// Assigning a fresh ClientSubsystems empties the object the app already holds; set-up must then
// succeed with a null broker and a null proxy.
TEST_F(Setup, EmptySeamsAreSkipped) {
  *subsystems_ = ClientSubsystems{};
  ASSERT_TRUE(setup_app(app_));
  auto state = app_.try_state<AppState>();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->broker);
  EXPECT_FALSE(state->llm_proxy);
}

}  // namespace
}  // namespace corvane::client
