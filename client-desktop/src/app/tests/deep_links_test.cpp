/*
 * Checks how launch links become pending flags, page events and window changes, how closing the
 * main window is answered, and what JSON the client events carry. A link handed over by a second
 * launch goes through the running app, so it sets a flag, sends an event and brings the window
 * forward, while a first launch's command line has no app yet and sets flags alone. The pending
 * flags are read through functions that take no app, so they outlast a single test and must be
 * drained before the next one.
 */
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/client_events.h"
#include "app/deep_links.h"
#include "app/window_restore.h"
#include "shell/testing/recording_app.h"

namespace corvane::client {
namespace {

using shell::testing::RecordingApp;

std::string event(std::string_view name) {
  return shell::event_message(name, nullptr);
}
const std::string kStoreEvent = event(events::kStoreLaunchRequested);
const std::string kHarnessEvent = event(events::kHarnessSetupRequested);

class DeepLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The results are dropped on purpose: taking a flag clears it, so one left set by an earlier
    // test cannot leak into this one.
    take_pending_store_launch();
    take_pending_harness_setup();
    app_.states().manage_shared(tray_);
    app_.main = {};  // hidden, as after a close
  }
  RecordingApp app_;
  std::shared_ptr<TrayRuntimeState> tray_ = std::make_shared<TrayRuntimeState>();
};

TEST_F(DeepLinks, SecondLaunchLinksSetFlagsSendEventsAndRestoreTheWindow) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> events;
    bool store, harness;
  };
  // The third case names the harness link first yet expects the store event first, so the event
  // order is fixed and does not follow the arguments. A repeated link gives one event. An
  // upper-case scheme, a query or a longer path matches nothing.
  const Case cases[] = {
      {{"client", "corvane-link://open/store"}, {kStoreEvent}, true, false},
      {{"client", "  corvane-link://open/store///  "}, {kStoreEvent}, true, false},
      {{"client", "corvane-link://configure/harness/", "corvane-link://open/store"},
       {kStoreEvent, kHarnessEvent},
       true,
       true},
      {{"client", "corvane-link://open/store", "corvane-link://open/store"}, {kStoreEvent}, true, false},
      {{"client", "CORVANE-LINK://open/store", "corvane-link://open/store?x=1", "corvane-link://open/stores"},
       {},
       false,
       false},
      {{"client"}, {}, false, false},
  };
  for (const auto& c : cases) {
    // A new app for each case starts with empty event and window-call records; the two take calls
    // below drain the flags for the next case.
    RecordingApp app;
    app.states().manage_shared(std::make_shared<TrayRuntimeState>());
    handle_second_instance_args(app, c.args, "/");
    EXPECT_EQ(app.delivered(), c.events) << c.args.back();
    EXPECT_EQ(take_pending_store_launch(), c.store) << c.args.back();
    EXPECT_EQ(take_pending_harness_setup(), c.harness) << c.args.back();
    EXPECT_TRUE(app.main.visible && app.main.focused && !app.main.minimized) << c.args.back();
    // Expected in the case without any link too: a second launch brings the window forward by
    // itself, in this order.
    EXPECT_EQ(app.window_calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
  }
}

TEST_F(DeepLinks, AFlagIsTakenOnceAndARunningQuitKeepsTheWindowHidden) {
  tray_->quit_in_progress = true;
  // The link is still recorded during a quit; what the quit suppresses is the window restore.
  handle_second_instance_args(app_, {"client", "corvane-link://configure/harness"}, "/");
  EXPECT_FALSE(app_.main.visible);
  EXPECT_TRUE(take_pending_harness_setup());
  EXPECT_FALSE(take_pending_harness_setup());
}

TEST_F(DeepLinks, TheFirstLaunchesCommandLineOnlySetsFlags) {
  record_command_line_deep_links(
      {"client", "corvane-link://open/store//", " corvane-link://configure/harness"});
  EXPECT_TRUE(take_pending_store_launch());
  EXPECT_FALSE(take_pending_harness_setup());  // blanks are not trimmed on the first launch
  EXPECT_TRUE(app_.delivered().empty());
}

TEST_F(DeepLinks, ClosingTheMainWindowHidesItWithATrayAndMinimisesItWithout) {
  app_.main.visible = true;
  bool cancelled = false;
  tray_->tray_available = true;
  on_main_window_event(app_, shell::WindowEvent("main", shell::WindowEventKind::CloseRequested, &cancelled));
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(app_.main.visible);

  tray_->tray_available = false;
  // The first close left this true, so without the reset the second check would pass whatever the
  // handler did.
  cancelled = false;
  on_main_window_event(app_, shell::WindowEvent("main", shell::WindowEventKind::CloseRequested, &cancelled));
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(app_.main.minimized);
}

TEST(ClientEvents, TokenRequestAndVpnStatePayloads) {
  RecordingApp app;
  ASSERT_TRUE(emit_token_request(app, {"r1", "ocr", "https://ocr", 7, std::nullopt}));
  // The last field is optional: nullopt in the first request becomes JSON null, and "ab" here
  // becomes a string.
  ASSERT_TRUE(emit_token_request(app, {"r2", "asr", "aud", 8, std::string("ab")}));
  ASSERT_TRUE(emit_vpn_state(app, VpnState{}));
  auto delivered = app.delivered();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(
      delivered[0],
      R"({"type":"event","event":"cvcli://token-request","payload":{"requestId":"r1","service":"ocr","audience":"https://ocr","authGeneration":7,"rejectedTokenSha256":null}})");
  EXPECT_EQ(
      delivered[1],
      R"({"type":"event","event":"cvcli://token-request","payload":{"requestId":"r2","service":"asr","audience":"aud","authGeneration":8,"rejectedTokenSha256":"ab"}})");
  EXPECT_EQ(delivered[2], shell::event_message(events::kVpnState, vpn_state_to_json(VpnState{})));
  EXPECT_FALSE(emit_json_event(app, "bad event", nullptr));
}

}  // namespace
}  // namespace corvane::client
