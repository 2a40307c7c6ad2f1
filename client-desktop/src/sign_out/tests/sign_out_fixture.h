// Tests only: a signed-in, connected user on a simulated machine with a fake provisioning API,
// a recording application and a small runtime for the tasks under test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state.h"
#include "app/persisted_state.h"
#include "files/app_data_dir.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#include "shell/testing/recording_app.h"
#include "sign_out/session_end_seams.h"
#include "test_runtime.h"
#include "testkit/fake_provisioning_api.h"

namespace corvane::client::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Whole seconds of the wall clock, the unit in which these tests give token expiry times.
inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An identity reset that counts its calls, can be held open and answers as told.
struct FakeIdentityReset {
  // The counters and flags are atomic because the reset runs on the runtime while the test thread
  // sets and reads them.
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> tunnel_lock_held{false};
  std::atomic<int> failures{0};  // this many calls fail, then success
  std::string failure_text = "helper did not confirm the identity reset";

  // The returned seams capture this object and the history pointers, so all of them must outlive
  // every task using the seams. Passing a history requires its mutex too; without a history,
  // append_failure_history keeps its default.
  SessionEndSeams seams(std::vector<std::pair<std::string, std::string>>* history = nullptr,
                        std::mutex* history_mutex = nullptr) {
    SessionEndSeams seams;
    seams.reset_identity = [this](AppState& state) { return run(state); };
    if (history != nullptr) {
      seams.append_failure_history = [history, history_mutex](std::string_view category,
                                                              std::string_view message) -> Status {
        std::lock_guard lock(*history_mutex);
        history->emplace_back(std::string(category), std::string(message));
        return {};
      };
    }
    return seams;
  }

 private:
  asio::awaitable<Status> run(AppState& state) {
    // Counting and sampling the lock come before the hold loop, so a test can wait for calls to
    // rise and know that the reset has begun while it is still held open.
    calls.fetch_add(1);
    tunnel_lock_held = state.tunnel_operation_lock->is_held();
    auto executor = co_await asio::this_coro::executor;
    // Waits on a timer instead of blocking, so other tasks on the same executor keep running while
    // the reset is held open.
    while (hold.load()) {
      asio::steady_timer tick(executor, 2ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    // With failures at 2, the first two calls return the error and the third succeeds. The count
    // is checked after the hold, so a test can still change the outcome of a held call.
    if (failures.load() > 0) {
      failures.fetch_sub(1);
      co_return Error(failure_text);
    }
    co_return Status{};
  }
};

class SignedInUser : public ::testing::Test {
 protected:
  SignedInUser() {
    // The environment comes first, so that everything created below resolves its paths inside the
    // temporary folder.
    env_.set("CORVANE_MACHINE_ROOT", (folder_.path() / "machine").string());
    const auto profile = folder_.path() / "profile";
    env_.set("USERPROFILE", profile.string());
    env_.set("APPDATA", (profile / "AppData/Roaming").string());
    env_.set("LOCALAPPDATA", (profile / "AppData/Local").string());
    api_ = testkit::FakeProvisioningApi::start(std::string(kToken));
    // The stored address ends in a slash, while base_url() is used without one elsewhere; request
    // paths must come out the same for both.
    settings_ = make_settings_cell(AppSettings{api_->base_url() + "/", "corp.example"});
    state_ = make_app_state({}, make_token_cell(), make_token_cell(), settings_, nullptr, nullptr);
    // The application shares these objects with the fixture, so a change made through state_ or
    // tray_ is what the code under test sees.
    app_.states().manage_shared(state_);
    app_.states().manage_shared(tray_);
    **state_->access_token_cell->lock() = TokenRecord{std::string(kToken), unix_now() + 3600};
    **state_->llm_token_cell->lock() = TokenRecord{"model-token", unix_now() + 3600};
    auto vpn = state_->vpn_state.lock();
    (*vpn)->status = VpnStatus::Connected;
    (*vpn)->tunnel_ip = "100.64.10.1";
    (*vpn)->connected_since = "2026-12-17T20:00:00Z";
    (*vpn)->device_name = "desk-1";
    (*vpn)->device_id = "dev-1";
    (*vpn)->expires_at = "2026-12-18T20:00:00Z";
  }

  // The client's data folder, found as the client finds it: on Windows the C runtime's getenv does
  // not see what ScopedEnv set.
  platform::Path data_dir() const {
    return platform::utf8_path(platform::get_env("APPDATA").value_or("")) / "ai.corvane.vpn";
  }
  platform::Path data_file(std::string_view name) const { return data_dir() / std::string(name); }
  // A failed ASSERT here marks the test as failed but returns only from this helper, so the
  // calling test carries on.
  void write_data_file(std::string_view name, std::string_view text) {
    ASSERT_TRUE(platform::create_dir_all(data_dir()).ok());
    ASSERT_TRUE(platform::write_file(data_file(name), text).ok());
  }
  // Sorted, because directory order is not fixed; a folder that cannot be listed gives an empty
  // list.
  std::vector<std::string> data_files() const {
    std::vector<std::string> names;
    auto entries = platform::list_directory(data_dir());
    if (!entries.ok()) return names;
    for (const auto& entry : *entries) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Payloads keep the order of delivery, and every delivered text must be valid JSON with an event
  // field.
  std::vector<OrderedJson> events_named(std::string_view name) {
    std::vector<OrderedJson> found;
    for (const auto& text : app_.delivered()) {
      auto message = OrderedJson::parse(text);
      if (message["event"] == name) found.push_back(message["payload"]);
    }
    return found;
  }
  // Returns a copy, so the lock is not held while a test checks the fields.
  VpnState vpn_state() { return *state_->vpn_state.lock_recovering(); }

  static constexpr std::string_view kToken = "token-1";
  platform::testing::TempFolder folder_;
  platform::testing::ScopedEnv env_;
  std::unique_ptr<testkit::FakeProvisioningApi> api_;
  SettingsCell settings_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<TrayRuntimeState> tray_ = std::make_shared<TrayRuntimeState>();
  shell::testing::RecordingApp app_;
  FakeIdentityReset reset_;
  // Declared last and so destroyed first among these members, before the application, state and
  // fake API that its tasks use.
  Runtime runner_;
};

}  // namespace corvane::client::testing
