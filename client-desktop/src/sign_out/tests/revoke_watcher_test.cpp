// The revocation watcher: when it asks, how it backs off, what a revocation and a re-enrolment
// answer do, and which answers it throws away.
#include "sign_out/revoke_watcher.h"

#include <gmock/gmock.h>

#include <mutex>

#include "enrolment/identity_files.h"
#include "platform/file_faults.h"
#include "session/sign_in_store.h"
#include "sign_out_fixture.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::SignedInUser;
using testing::unix_now;

// What the status request answers, and what happens while it runs.
struct StatusScript {
  // Guards asked, and the scripted answer reads the other fields under it too, because requests
  // run on the runtime while a test thread may be polling calls(). Tests change those other fields
  // only while no cycle is running.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> asked;
  std::optional<std::string> failure;  // answered as a failure when set
  ZitiIdentityStatus status;
  std::function<void()> during;  // runs while the request is "in flight"

  std::size_t calls() {
    std::lock_guard lock(mutex);
    return asked.size();
  }
};

// The answer is chosen before the hook runs, so whatever the hook changes happens between the
// service's answer and the watcher seeing it. The hook is copied out and run after the lock is
// released, so it may call calls() itself without deadlocking. The script is held by pointer and
// must outlive the request.
boost::asio::awaitable<Result<ZitiIdentityStatus>> scripted_answer(StatusScript* script) {
  std::function<void()> during;
  Result<ZitiIdentityStatus> answer = ZitiIdentityStatus{};
  {
    std::lock_guard lock(script->mutex);
    script->asked.push_back(std::chrono::steady_clock::now());
    during = script->during;
    if (script->failure) {
      answer = Error(*script->failure);
    } else {
      answer = script->status;
    }
  }
  if (during) during();
  co_return answer;
}

// Runs single watcher cycles by hand against a watcher state that lasts across the cycles of one
// test, so back-off counts and pending resets carry over from one cycle() to the next.
class RevokeWatcher : public SignedInUser {
 protected:
  void SetUp() override {
    // These four files stand for what a session leaves on disk; the revocation test expects all of
    // them to be gone afterwards.
    write_data_file(kDeviceIdFileName, "dev-1");
    write_data_file(kUserIntentFileName, "connected");
    write_data_file("access_token.dpapi", "x");
    write_data_file("model_session.v1", "x");
    deps_.seams = reset_.seams(&history_, &history_mutex_);
    deps_.protected_identity_present = [this] { return identity_present_.load(); };
    deps_.read_machine_id = []() -> boost::asio::awaitable<Result<std::string>> {
      co_return std::string("m-1");
    };
    deps_.fetch_status = [this](std::string, std::string, std::string) { return scripted_answer(&script_); };
    // Returning the bound itself makes the jitter its largest value, so delays are exact: a 60 s
    // base gives 75 s.
    deps_.random_below_or_equal = [](std::uint64_t max) { return max; };
  }

  // Blocks until the cycle has finished, which is why tests can read watcher_ and deps_ afterwards
  // without a lock.
  void cycle() { runner_.spawn(run_revoke_watcher_cycle(app_, state_, watcher_, deps_)).get(); }
  std::vector<std::pair<std::string, std::string>> history() {
    std::lock_guard lock(history_mutex_);
    return history_;
  }

  // The members from here on are destroyed before runner_, which lives in the base class, so a
  // cycle started with spawn has to finish before its test returns.
  RevokeWatcherDeps deps_;
  RevokeWatcherState watcher_;
  StatusScript script_;
  std::atomic<bool> identity_present_{true};
  std::mutex history_mutex_;
  std::vector<std::pair<std::string, std::string>> history_;
};

// Checks the schedule twice: first the pure function for given failure counts, then the delays
// that real cycles leave in the watcher state.
TEST_F(RevokeWatcher, FailuresBackOffOnTheScheduleAndASuccessRestoresThePeriod) {
  const RevokeWatcherTimings timings;
  // The base doubles from 60 s, and the fourth step would be 480 s but is held at 300 s. The
  // largest 32-bit count shows that the doubling does not overflow or wrap back to a short delay.
  const std::vector<std::pair<std::uint32_t, milliseconds>> bases = {
      {1, 60s}, {2, 120s}, {3, 240s}, {4, 300s}, {5, 300s}, {0xffffffffu, 300s}};
  for (const auto& [failures, base] : bases)
    EXPECT_EQ(revoke_backoff_base(failures, timings), base) << failures;

  script_.failure = "verify identity request failed: connection refused";
  // With the full jitter the five failing cycles leave 75, 135, 255, 315 and 315 s.
  for (const milliseconds base : {60s, 120s, 240s, 300s, 300s}) {
    cycle();
    EXPECT_EQ(watcher_.delay, base + 15s) << "the largest jitter is 15 s";
  }
  EXPECT_EQ(watcher_.consecutive_failures, 5u);
  script_.failure.reset();
  cycle();
  EXPECT_EQ(watcher_.delay, 30s);
  EXPECT_EQ(watcher_.consecutive_failures, 0u);
  // Five failures and one success: each cycle asks exactly once, with no retry inside a cycle.
  EXPECT_EQ(script_.calls(), 6u);
}

TEST_F(RevokeWatcher, NothingIsAskedWithoutAConnectionAUsableTokenABaseUrlOrAStoredIdentity) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // Each case breaks one condition and leaves the others intact, so a request that gets through
  // points at the check for that condition.
  const std::vector<Case> cases = {
      {"disconnected", [this] { state_->vpn_state.lock_recovering()->status = VpnStatus::Disconnected; }},
      {"token expired a second ago",
       [this] {
         **state_->access_token_cell->lock() = TokenRecord{"token-1", unix_now() - 1};
       }},
      {"blank token",
       [this] {
         **state_->access_token_cell->lock() = TokenRecord{" \t", unix_now() + 60};
       }},
      {"no base URL", [this] { settings_->lock_recovering()->provision_api_url.clear(); }},
      {"no identity", [this] { identity_present_ = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Starting from 3 shows that a cycle with nothing to ask clears the failure count and returns
    // to the plain period, instead of leaving an old back-off in place.
    watcher_.consecutive_failures = 3;
    cycle();
    EXPECT_EQ(script_.calls(), 0u);
    EXPECT_EQ(watcher_.consecutive_failures, 0u);
    EXPECT_EQ(watcher_.delay, 30s);
    // Back to a checking user for the next case.
    state_->vpn_state.lock_recovering()->status = VpnStatus::Connected;
    **state_->access_token_cell->lock() = TokenRecord{"token-1", unix_now() + 3600};
    settings_->lock_recovering()->provision_api_url = api_->base_url();
    identity_present_ = true;
  }

  // The production check: a regular file, not a directory.
  deps_.protected_identity_present = nullptr;
  // A directory at the identity's path must count as no identity; once a file takes its place, the
  // same cycle asks.
  ASSERT_TRUE(platform::create_dir_all(protected_identity_path()).ok());
  cycle();
  EXPECT_EQ(script_.calls(), 0u);
  ASSERT_TRUE(platform::remove_directory(protected_identity_path()).ok());
  write_data_file(kProtectedIdentityName, "protected");
  cycle();
  EXPECT_EQ(script_.calls(), 1u);
}

// With no fetch_status set, the request goes to the fake API, so this test also covers the reading
// of the JSON answer. The other revocation tests script the status directly.
TEST_F(RevokeWatcher, ARevocationEndsTheSessionClearsEverythingAndTellsTheInterface) {
  // Through the real status route: a revoked identity that also wants re-enrolment.
  deps_.fetch_status = nullptr;
  api_->set_identity_status(
      R"({"enrolled":true,"revoked":true,"lifecycle_status":"revoked","requires_reenroll":true,)"
      R"("identity_id":"id-9","revoked_at":"2026-12-17T21:00:00Z"})");
  cycle();

  EXPECT_EQ(api_->requests("GET", "/api/v1/ziti/identity/status").size(), 1u);
  EXPECT_EQ(reset_.calls.load(), 1);
  // The fake reset samples the lock while it runs, so this shows that the reset happens under the
  // tunnel lock and not before it is taken.
  EXPECT_TRUE(reset_.tunnel_lock_held.load());
  EXPECT_EQ(state_->auth_generation.load(), 1u);
  EXPECT_EQ(state_->connect_attempt_id.load(), 1u);
  EXPECT_FALSE(state_->access_token_cell->lock_recovering()->has_value());
  EXPECT_FALSE(state_->llm_token_cell->lock_recovering()->has_value());
  // The four files from SetUp are gone, and the one left is a file SetUp did not write.
  EXPECT_EQ(data_files(), std::vector<std::string>{std::string(kPrimaryLoginFileName)});
  const VpnState vpn = vpn_state();
  EXPECT_EQ(vpn.status, VpnStatus::Disconnected);
  EXPECT_EQ(vpn.error, std::string(kRevokedText));
  EXPECT_FALSE(vpn.tunnel_ip || vpn.connected_since || vpn.device_id);
  // The device name and expiry survive, while the address, connection time and device id checked
  // above are cleared.
  EXPECT_EQ(vpn.device_name, "desk-1");
  EXPECT_EQ(vpn.expires_at, "2026-12-18T20:00:00Z");
  auto states = events_named("vpn://state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["error"], std::string(kRevokedText));
  auto revoked = events_named("ziti://revoked");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0], OrderedJson({{"reason", std::string(kRevokedText)}}));
  EXPECT_TRUE(events_named("ziti://reenroll-required").empty()) << "revocation wins over re-enrolment";
  EXPECT_EQ(watcher_.delay, 30s);

  // Later cycles find no token and do nothing.
  cycle();
  EXPECT_EQ(api_->requests("GET", "/api/v1/ziti/identity/status").size(), 1u);
}

TEST_F(RevokeWatcher, ARevocationWhoseCredentialCleanUpFailsStillFinishesAndKeepsEvidence) {
  script_.status.revoked = true;
  reset_.failures = 1;
  // Makes only the removal of the access token file fail. Together with the failing reset above,
  // two clean-up steps go wrong in one revocation, and the remaining files and events must still
  // be dealt with.
  platform::ScopedFileFault stuck({platform::FileOp::remove, "access_token.dpapi", 5, -1});
  cycle();
  EXPECT_FALSE(platform::path_exists(data_file(kDeviceIdFileName)));
  EXPECT_FALSE(platform::path_exists(data_file(kUserIntentFileName)));
  EXPECT_EQ(reset_.calls.load(), 1);
  EXPECT_EQ(events_named("vpn://state").size(), 1u);
  EXPECT_EQ(events_named("ziti://revoked").size(), 1u);
  // The history entry is polled for because it may be written after the cycle has returned; the
  // deadline turns a missing entry into a failure instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (history().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].first, "revoked-token-cleanup");
  EXPECT_THAT(history()[0].second, ::testing::StartsWith("Cannot durably clear access token files: "));
}

TEST_F(RevokeWatcher, AnAnswerForASupersededSessionIsDiscarded) {
  script_.status.revoked = true;
  script_.during = [this] { state_->auth_generation.fetch_add(1); };  // the user signed out meanwhile
  // A count of 2 tells the outcomes apart: a counted failure would make it 3 and a counted success
  // 0, so staying at 2 means the answer was ignored.
  watcher_.consecutive_failures = 2;
  cycle();
  EXPECT_EQ(reset_.calls.load(), 0);
  EXPECT_TRUE(app_.delivered().empty());
  EXPECT_TRUE(platform::path_exists(data_file(kDeviceIdFileName)));
  EXPECT_EQ(watcher_.consecutive_failures, 2u);

  // A failed request of a superseded session is not counted either.
  script_.failure = "verify identity request failed: timed out";
  // Here the generation stays put and only the token changes, so a replaced token alone is enough
  // to supersede the request.
  script_.during = [this] {
    **state_->access_token_cell->lock() = TokenRecord{"token-2", unix_now() + 3600};
  };
  cycle();
  EXPECT_EQ(watcher_.consecutive_failures, 2u);
  // The plain period, not the back-off that a third failure would have brought (240 s plus
  // jitter).
  EXPECT_EQ(watcher_.delay, 30s);
}

TEST_F(RevokeWatcher, AFailedReEnrolmentResetIsRetriedWithoutAskingUntilItSucceedsOrTheSessionChanges) {
  script_.status.requires_reenroll = true;
  // Two failing resets spread over three cycles: the first asks and fails, the second retries and
  // fails, the third retries and succeeds. That makes three reset calls for a single request.
  reset_.failures = 2;
  cycle();
  EXPECT_TRUE(watcher_.pending_reset);
  EXPECT_EQ(watcher_.delay, 60s + 15s);
  cycle();  // the pending reset fails again
  EXPECT_EQ(script_.calls(), 1u) << "a pending reset is retried without asking the service";
  EXPECT_EQ(watcher_.consecutive_failures, 2u);
  EXPECT_EQ(watcher_.delay, 120s + 15s);
  cycle();
  EXPECT_FALSE(watcher_.pending_reset);
  EXPECT_EQ(watcher_.consecutive_failures, 0u);
  EXPECT_EQ(reset_.calls.load(), 3);
  EXPECT_EQ(events_named("ziti://reenroll-required"), std::vector<OrderedJson>{OrderedJson::object()});
  const VpnState vpn = vpn_state();
  EXPECT_EQ(vpn.status, VpnStatus::Disconnected);
  EXPECT_FALSE(vpn.tunnel_ip || vpn.connected_since);
  // Unlike a revocation, re-enrolment keeps the device id.
  EXPECT_EQ(vpn.device_id, "dev-1");
  // Re-enrolment leaves the session alone.
  EXPECT_EQ(state_->auth_generation.load(), 0u);
  EXPECT_TRUE(state_->access_token_cell->lock_recovering()->has_value());
  EXPECT_TRUE(platform::path_exists(data_file(kUserIntentFileName)));

  // A new sign-in drops a pending reset instead of running it.
  state_->vpn_state.lock_recovering()->status = VpnStatus::Connected;
  // The user has to be connected again first, since the finished reset left the state disconnected
  // and a disconnected cycle asks nothing.
  reset_.failures = 1;
  cycle();
  ASSERT_TRUE(watcher_.pending_reset);
  state_->auth_generation.fetch_add(1);
  cycle();
  EXPECT_FALSE(watcher_.pending_reset);
  // Only the failing call was added to the earlier three. The cycle that drops the pending reset
  // does not start a fresh one, although the script still asks for re-enrolment.
  EXPECT_EQ(reset_.calls.load(), 4);
}

TEST_F(RevokeWatcher, WhileTheApplicationQuitsNothingIsDoneEvenByACycleWaitingForTheTunnelLock) {
  script_.status.revoked = true;
  // Holding the tunnel lock stops the cycle between receiving the revocation and acting on it.
  auto connect = state_->tunnel_operation_lock->try_acquire();
  ASSERT_TRUE(connect.has_value());
  auto waiting = runner_.spawn(run_revoke_watcher_cycle(app_, state_, watcher_, deps_));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Quitting must begin only after the request was made; set earlier, the flag would stop the
  // cycle before it asked and the wait for the lock would go untested.
  while (script_.calls() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(script_.calls(), 1u);
  // Set before the lock is released, so the cycle finds it as soon as it gets the lock.
  tray_->quit_in_progress = true;
  connect->release();
  waiting.get();
  EXPECT_EQ(reset_.calls.load(), 0);
  EXPECT_EQ(state_->auth_generation.load(), 0u);
  EXPECT_TRUE(app_.delivered().empty());

  cycle();
  EXPECT_EQ(script_.calls(), 1u) << "a quitting application asks nothing";
}

TEST_F(RevokeWatcher, TheWatcherFirstAsksAfterItsFirstDelayAndThenEveryPeriod) {
  deps_.timings.first_delay = 150ms;
  deps_.timings.period = 40ms;
  const auto started = std::chrono::steady_clock::now();
  // The watcher never ends: a runtime of this test's own stops it before the objects its
  // dependencies reach (this fixture's) are gone.
  testing::Runtime watcher_runtime;
  watcher_runtime.spawn(run_revoke_watcher(app_, deps_));
  const auto deadline = started + 10s;
  while (script_.calls() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The watcher is still running, so asked is read under its mutex. The lock is declared after
  // watcher_runtime and is therefore released before that runtime is destroyed, so a request
  // waiting for the mutex cannot hold up the stop.
  std::lock_guard lock(script_.mutex);
  ASSERT_GE(script_.asked.size(), 3u);
  // Only lower bounds are checked, because a busy machine can lengthen the gaps but not shorten
  // them.
  EXPECT_GE(script_.asked[0] - started, 150ms);
  EXPECT_GE(script_.asked[1] - script_.asked[0], 40ms);
  EXPECT_GE(script_.asked[2] - script_.asked[1], 40ms);
}

}  // namespace
}  // namespace corvane::client
