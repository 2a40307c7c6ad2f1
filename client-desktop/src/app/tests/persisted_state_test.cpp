/*
 * Checks the client state that is kept in files and in shared cells: the user intent, the device
 * ID, the VPN error state and the stored tokens. The tests hold a gate themselves, start an
 * operation on the runtime's threads and watch it wait, then change the attempt id or a file
 * before letting go, which shows what the operation does before and after it gets the gate. Others
 * make renames fail, or throw while a lock is held so that it becomes poisoned, and check what
 * survives.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "app/persisted_state.h"
#include "files/app_data_dir.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#include "test_runtime.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;

class PersistedState : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables point into the temporary folder, so the app data files of these tests are
    // read and written there.
    env_.set("APPDATA", folder_.path().string());
    env_.set("LOCALAPPDATA", folder_.path().string());
    state_ =
        make_app_state({}, make_token_cell(), make_token_cell(), make_settings_cell({}), nullptr, nullptr);
  }
  // A failed read and a missing file both come back as nullopt, so a false result does not tell
  // the two apart.
  std::optional<std::string> file(std::string_view name) {
    auto text = read_app_data_file(name);
    return text ? *text : std::nullopt;
  }
  template <typename F>
  static bool pending_for(std::future<F>& future, std::chrono::milliseconds ms) {
    // Timeout means the task had not finished after the whole of ms. It does not prove that the
    // task had already reached its gate.
    return future.wait_for(ms) == std::future_status::timeout;
  }
  platform::testing::TempFolder folder_;
  platform::testing::ScopedEnv env_;
  std::shared_ptr<AppState> state_;
  // Declared last so that it is destroyed first: its destructor joins the worker threads while
  // state_, which the tasks use by reference, still exists.
  Runtime runtime_;
};

TEST_F(PersistedState, UserIntentIsWrittenUnlessANewerAttemptCameWhileWaitingForTheGate) {
  // The last argument is the attempt id the write belongs to; it is 0 because a new state's
  // counter starts there.
  ASSERT_TRUE(runtime_.spawn(persist_user_intent_once(*state_, "connected", 0)).get());
  EXPECT_EQ(file(kUserIntentFileName), "connected");

  // A stale id still waits for the gate first, and only then fails; nothing is written.
  auto held = state_->user_intent_gate->try_acquire();
  ASSERT_TRUE(held);
  auto connect = runtime_.spawn(persist_user_intent_once(*state_, "disconnected", 0));
  EXPECT_TRUE(pending_for(connect, 50ms));
  state_->connect_attempt_id.fetch_add(1);  // a quit supersedes the attempt
  // The counter was raised before this release, so the waiting task, started with id 0, finds 1
  // once it has the gate and gives up.
  held->release();
  Status result = connect.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "VPN connection attempt cancelled");
  EXPECT_EQ(file(kUserIntentFileName), "connected");
}

TEST_F(PersistedState, AnIntentWriteIsTriedThreeTimes) {
  {
    // Two failed replaces, then the write lands.
    platform::ScopedFileFault brief({platform::FileOp::rename, "user_intent", 5, 2});
    // Two renames fail and the third succeeds, so the call as a whole reports success.
    ASSERT_TRUE(runtime_.spawn(persist_user_intent_once(*state_, "connected", 0)).get());
    EXPECT_EQ(brief.hits(), 2);
    EXPECT_EQ(file(kUserIntentFileName), "connected");
  }
  platform::ScopedFileFault stuck({platform::FileOp::rename, "user_intent", 5, -1});
  Status failed = runtime_.spawn(persist_user_intent_once(*state_, "disconnected", 0)).get();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Failed to persist user_intent=disconnected: "))
      << failed.error().message();
  // With the fault still in force, the third failure ends the attempts. The file keeps its former
  // content because the new text never replaced it.
  EXPECT_EQ(stuck.hits(), 3);
  EXPECT_EQ(file(kUserIntentFileName), "connected");
}

TEST_F(PersistedState, ClearingSessionMetadataWaitsForAnIntentWriteThenDeletesBoth) {
  ASSERT_TRUE(write_app_data_file(kDeviceIdFileName, "device-1"));
  auto held = state_->user_intent_gate->try_acquire();
  ASSERT_TRUE(held);
  auto clearing = runtime_.spawn(clear_session_metadata(*state_));
  EXPECT_TRUE(pending_for(clearing, 50ms));
  EXPECT_TRUE(state_->device_id_gate->is_held());                      // Device ID gate taken first
  // Had the clearing deleted the files before it got the gate, this later write would survive and
  // the check for a missing intent file would fail.
  ASSERT_TRUE(write_app_data_file(kUserIntentFileName, "connected"));  // the write that held the gate
  held->release();
  ASSERT_TRUE(clearing.get());
  EXPECT_FALSE(file(kDeviceIdFileName));
  EXPECT_FALSE(file(kUserIntentFileName));
  EXPECT_FALSE(state_->device_id_gate->is_held());
}

TEST_F(PersistedState, AnIdentityStoreOperationIsCancelledByANewerAttemptAndKeepsItsGateUntilTheJobEnds) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> started{false};
  auto slow = runtime_.spawn(run_identity_store_operation_cancellable<int>(
      kIdentityPreparationLimit, std::string(kIdentityPreparationLabel), state_->connect_attempt_id, 0,
      *state_, [&]() -> Result<int> {
        started = true;
        // The job uses this test's local variables by reference, so the test must not end before
        // the job does; the wait for the gate further down sees to that.
        released.wait();
        return 1;
      }));
  while (!started) std::this_thread::sleep_for(1ms);
  auto superseded_at = std::chrono::steady_clock::now();
  state_->connect_attempt_id.fetch_add(1);
  Result<int> cancelled = slow.get();
  // The job is still blocked here, so a quick answer shows that cancelling does not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - superseded_at, 1s);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "VPN connection attempt cancelled");
  // Cancelling gives up the result, not the work: the old job is still running and keeps other
  // operations out of the identity store.
  EXPECT_TRUE(state_->identity_store_gate->is_held());

  // The next operation waits for the old job; with a short limit it times out.
  Result<int> timed_out = runtime_
                              .spawn(run_identity_store_operation_cancellable<int>(
                                  150ms, std::string(kIdentityPreparationLabel), state_->connect_attempt_id,
                                  1, *state_, [] { return Result<int>(2); }))
                              .get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "Local Ziti runtime identity preparation timed out after 150ms");

  release.set_value();
  while (state_->identity_store_gate->is_held()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*runtime_
                 .spawn(run_identity_store_operation_cancellable<int>(
                     kIdentityPreparationLimit, std::string(kIdentityPreparationLabel),
                     state_->connect_attempt_id, 1, *state_, [] { return Result<int>(3); }))
                 .get(),
            3);
}

TEST_F(PersistedState, TheErrorStateReplacesOnlyStatusAndErrorAndAPoisonedLockChangesNothing) {
  {
    // The block ends the guard's life before set_vpn_error_state needs the same lock.
    auto guard = state_->vpn_state.lock();
    (*guard)->tunnel_ip = "100.64.0.2";
  }
  set_vpn_error_state(*state_, "first");
  set_vpn_error_state(*state_, "second");
  {
    auto guard = state_->vpn_state.lock();
    EXPECT_EQ((*guard)->status, VpnStatus::Error);
    EXPECT_EQ((*guard)->error, "second");
    EXPECT_EQ((*guard)->tunnel_ip, "100.64.0.2");
  }
  try {
    // The exception passes through the scope of this guard, and a lock whose holder ends that way
    // is marked as poisoned.
    auto guard = state_->vpn_state.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  set_vpn_error_state(*state_, "third");
  // The "third" error was dropped because the lock was poisoned. Reading the value now takes
  // lock_recovering, which works in spite of that.
  EXPECT_EQ(state_->vpn_state.lock_recovering()->error, "second");
}

TEST_F(PersistedState, ClearingTheStoredLoginEmptiesBothTokensEvenBehindPoisonedLocks) {
  **state_->access_token_cell->lock() = TokenRecord{"a", 1};
  **state_->llm_token_cell->lock() = TokenRecord{"b", 2};
  try {
    // Poisons the access token's lock alone, so the clearing has one poisoned and one ordinary
    // cell to empty.
    auto guard = state_->access_token_cell->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  bool stored_cleared = false;
  ASSERT_TRUE(runtime_
                  .spawn(clear_persisted_access_token(state_,
                                                      [&]() -> Status {
                                                        stored_cleared = true;
                                                        return {};
                                                      }))
                  .get());
  EXPECT_TRUE(stored_cleared);
  // This cell needs the recovering lock after the failed holder; the other one is read with a
  // plain lock below.
  EXPECT_FALSE(state_->access_token_cell->lock_recovering()->has_value());
  EXPECT_FALSE((*state_->llm_token_cell->lock())->has_value());
}

}  // namespace
}  // namespace corvane::client
