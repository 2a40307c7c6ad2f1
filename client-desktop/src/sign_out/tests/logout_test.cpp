// Logout: overlapping calls share one run and its result; the revocation is best effort and
// bounded; the state goes Connecting then Disconnected; credentials, the set-aside sign-in copies
// and the session metadata are gone afterwards; the result names what needs attention.
#include "sign_out/logout.h"

#include <gmock/gmock.h>

#include "llm_proxy/llm_proxy_state.h"
#include "platform/file_faults.h"
#include "session/sign_in_store.h"
#include "sign_out_fixture.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::SignedInUser;
using ::testing::StartsWith;
using testing::unix_now;

// Starts from a signed-in user whose data directory holds the files a logout has to remove. The
// fake helper reset and the fake provisioning API let a test hold, fail or count the outside
// steps.
class Logout : public SignedInUser {
 protected:
  void SetUp() override {
    write_data_file(kDeviceIdFileName, "dev-1");
    write_data_file(kUserIntentFileName, "connected");
    // The contents do not matter here: the tests look at whether these files are gone afterwards.
    for (const std::string name :
         {"access_token", "access_token.dpapi", "access_token_expires_at", "model_session.v1", "expires_at",
          "primary_login.v1.unreadable-00000000-0000-4000-8000-000000000000"}) {
      write_data_file(name, "x");
    }
  }

  // observed is the number of completed logouts the caller saw when it began. If the state has
  // since counted more, the call receives the stored result instead of starting a run.
  std::future<Status> start_logout(std::uint64_t observed) {
    return runner_.spawn(run_logout(app_, state_, observed, reset_.seams(), timings_));
  }
  std::vector<net::ServerRequest> revocations() {
    return api_->http().requests("DELETE", "/api/v1/ziti/identity/dev-1");
  }
  // Unhurried polls: a poll that reads the intent file holds it open, and on Windows an open file
  // cannot be replaced, so reading it every millisecond on a loaded machine can outlast all of
  // the logout's attempts to write it.
  static void wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // A fatal assertion leaves just this helper, so after a time-out the calling test still goes
    // on to its own checks.
    ASSERT_TRUE(condition());
  }

  LogoutTimings timings_{200ms};
};

TEST_F(Logout, TwoOverlappingCallsMakeOneRunAndReceiveTheSameResult) {
  // Holding the reset keeps the first run unfinished while the second call is made. The single
  // failure gives the shared result a text of its own, so the second call cannot match it by
  // merely succeeding.
  reset_.hold = true;
  reset_.failures = 1;
  auto first = start_logout(0);
  wait_until([&] { return reset_.calls.load() == 1; });
  EXPECT_TRUE(logout_in_progress(*state_));
  // With 0 as the observed count this call joins the first one even if it gets to run after the
  // first has finished.
  auto second = start_logout(0);  // began before the first finished
  reset_.hold = false;

  const Status a = first.get();
  const Status b = second.get();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(),
            "Local session was cleared, but privileged VPN cleanup needs attention: "
            "helper did not confirm the identity reset");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), a.error().message());
  EXPECT_EQ(reset_.calls.load(), 1);
  EXPECT_TRUE(reset_.tunnel_lock_held.load());
  ASSERT_EQ(revocations().size(), 1u);
  // The request carries the token although the run deletes it, so the token has to be taken before
  // the clean-up.
  EXPECT_EQ(revocations()[0].headers.get("Authorization"), "Bearer token-1");
  EXPECT_EQ(state_->auth_generation.load(), 1u);
  EXPECT_EQ(state_->connect_attempt_id.load(), 1u);
  EXPECT_EQ(state_->completed_logouts.load(), 1u);
  EXPECT_FALSE(logout_in_progress(*state_));

  // A call that begins after a finished logout runs a full one again.
  EXPECT_TRUE(start_logout(1).get().ok());
  EXPECT_EQ(state_->auth_generation.load(), 2u);
  EXPECT_EQ(reset_.calls.load(), 2);
}

TEST_F(Logout, ALogoutLeavesNoCredentialsNoMetadataAndPublishesConnectingThenDisconnected) {
  // Non-zero values, so that the zeros checked at the end prove a reset.
  state_->vpn_miss_streak = 3;
  state_->vpn_miss_at = 1234;
  state_->llm_proxy = init_llm_proxy_state(state_->access_token_cell, state_->llm_token_cell, settings_);
  **state_->llm_proxy->assertion_cache.lock() =
      AssertionCacheEntry{"token-1", "assertion-1", unix_now() + 600};
  ASSERT_TRUE(start_logout(0).get().ok());

  EXPECT_FALSE(state_->llm_proxy->assertion_cache.lock_recovering()->has_value());
  // Emptying the cache also moves its epoch on, from 0 to 1.
  EXPECT_EQ(state_->llm_proxy->assertion_epoch.load(), 1u);

  EXPECT_EQ(data_files(), std::vector<std::string>{std::string(kPrimaryLoginFileName)})
      << "only the empty sign-in record remains";
  EXPECT_FALSE(state_->access_token_cell->lock_recovering()->has_value());
  EXPECT_FALSE(state_->llm_token_cell->lock_recovering()->has_value());
  auto states = events_named("vpn://state");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["status"], "Connecting");
  EXPECT_EQ(states[0]["error"], nullptr);
  EXPECT_EQ(states[0]["tunnel_ip"], "100.64.10.1") << "the other fields stay while the logout runs";
  // Comparing the serialized forms covers all published fields at once, against a default
  // VpnState.
  EXPECT_EQ(serialize_vpn_state(vpn_state()), serialize_vpn_state(VpnState{}));
  EXPECT_EQ(states[1], OrderedJson::parse(serialize_vpn_state(VpnState{})));
  EXPECT_EQ(state_->vpn_miss_streak.load(), 0u);
  EXPECT_EQ(state_->vpn_miss_at.load(), 0u);
}

TEST_F(Logout, AnUnreachableProvisioningApiDoesNotHoldTheLogoutBeyondTheRevocationTimeOut) {
  // The reply does not come, so the logout can finish only by giving up on the request. The 5 s
  // bound is generous beside the fixture's 200 ms, to allow for a slow machine.
  api_->http().on("DELETE", "/api/v1/ziti/identity/{id}", testkit::FakeReply::hang_forever());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start_logout(0).get().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The request did reach the server; it was abandoned, not skipped.
  EXPECT_EQ(revocations().size(), 1u);
  EXPECT_EQ(data_files(), std::vector<std::string>{std::string(kPrimaryLoginFileName)});
}

// The cases share one fixture and depend on the clean-up between them: each logout removes the
// token and the device_id file, so a case has to put back what it needs.
TEST_F(Logout, TheRevocationIsSentOnlyWithATokenAStoredValidDeviceIdAndABaseUrl) {
  struct Case {
    const char* name;
    bool token;
    std::string device_id;  // empty: no device_id file
    bool base_url;
    // The server's reply. The 404 case shows that a refused revocation still leaves the logout
    // successful.
    int status;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"all present", true, "dev-1", true, 200, 1},  {"refused", true, "dev-1", true, 404, 1},
      {"signed out", false, "dev-1", true, 200, 0},  {"never enrolled", true, "", true, 200, 0},
      {"no base URL", true, "dev-1", false, 200, 0}, {"tampered Device ID", true, "../../apps", true, 200, 0},
  };
  for (const Case& c : cases) {
    // Counts requests of any kind, so a call to an unexpected path would show up in the difference
    // too.
    const auto before = api_->http().requests().size();
    api_->http().on("DELETE", "/api/v1/ziti/identity/{id}", testkit::FakeReply::json(c.status, "{}"));
    if (!c.token) state_->access_token_cell->lock_recovering()->reset();
    // For the empty case no file is written, and the logout of the case before has already deleted
    // the earlier one.
    if (!c.device_id.empty()) write_data_file(kDeviceIdFileName, c.device_id);
    settings_->lock_recovering()->provision_api_url = c.base_url ? api_->base_url() + "//" : "";
    // Read afresh for each case; a stale count would return the previous case's result without
    // running a logout.
    const std::uint64_t observed = state_->completed_logouts.load();
    EXPECT_TRUE(start_logout(observed).get().ok()) << c.name;
    EXPECT_EQ(api_->http().requests().size() - before, c.requests) << c.name;
    **state_->access_token_cell->lock() = TokenRecord{"token-1", unix_now() + 3600};
  }
  // Trailing "/" of the base URL never doubles the separator.
  EXPECT_EQ(revocations().size(), 2u);
  EXPECT_EQ(logout_revoke_url("https://p.example///", "dev-1"),
            "https://p.example/api/v1/ziti/identity/dev-1");
  // A slash in the id would change the path of the request, so no URL is built.
  EXPECT_EQ(logout_revoke_url("https://p.example", "a/b"), std::nullopt);
}

TEST_F(Logout, AFailedIntentWriteIsReportedOnlyWhenTheStoredIntentCouldNotBeRemoved) {
  {
    // The inner scope lifts the rename fault before the file is set up again for the second half.
    platform::ScopedFileFault intent({platform::FileOp::rename, "user_intent", 5, -1});
    EXPECT_TRUE(start_logout(0).get().ok()) << "user_intent is gone, so the failed write does not matter";
  }
  write_data_file(kUserIntentFileName, "connected");
  platform::ScopedFileFault intent({platform::FileOp::rename, "user_intent", 5, -1});
  // With the removal failing as well, the stored "connected" would outlive the logout, which is
  // why the write error now counts.
  platform::ScopedFileFault stuck({platform::FileOp::remove, "user_intent", 5, -1});
  const Status result = start_logout(1).get();
  ASSERT_FALSE(result.ok());
  const std::string text = result.error().message();
  EXPECT_THAT(text,
              StartsWith("Local session was cleared in memory, but persisted authentication cleanup needs "
                         "attention: disconnected intent persistence failed: Failed to persist "
                         "user_intent=disconnected: "));
  // The same undeletable file also fails the metadata clean-up, and the two reasons are joined
  // with "; ".
  EXPECT_THAT(text, HasSubstr("; Cannot durably clear session metadata: Cannot delete "));
  EXPECT_EQ(vpn_state().status, VpnStatus::Disconnected) << "the state is reset all the same";
}

TEST_F(Logout, BothCleanUpsFailingAreNamedTogether) {
  // One failure on each side: the helper's reset and the deletion of a token file. The combined
  // text names the VPN part first.
  reset_.failures = 1;
  platform::ScopedFileFault stuck({platform::FileOp::remove, "access_token.dpapi", 5, -1});
  const Status result = start_logout(0).get();
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(
      result.error().message(),
      StartsWith("Local session was cleared in memory, but VPN cleanup failed: helper did not confirm the "
                 "identity reset; persisted authentication cleanup failed: Cannot durably clear access "
                 "token files: Cannot delete "));
  EXPECT_FALSE(platform::path_exists(data_file(kDeviceIdFileName))) << "later steps still ran";
}

TEST_F(Logout, ARunningConnectIsCancelledAndFinishesFirst) {
  // Holding the tunnel operation lock stands in for a connect that is still running.
  auto connect = state_->tunnel_operation_lock->try_acquire();
  ASSERT_TRUE(connect.has_value());
  const std::uint64_t attempt = state_->connect_attempt_id.load();
  auto logout = start_logout(0);
  // The logout raises the attempt number and stores the disconnected intent before it has the
  // lock. If it took the lock first, these two waits would time out.
  wait_until([&] { return state_->connect_attempt_id.load() == attempt + 1; });
  wait_until([&] {
    return read_app_data_file(kUserIntentFileName).ok() &&
           *read_app_data_file(kUserIntentFileName) == std::optional<std::string>("disconnected");
  });
  // A short wait is enough to show the run is blocked, and the untouched reset count shows where:
  // before the privileged clean-up.
  EXPECT_EQ(logout.wait_for(50ms), std::future_status::timeout) << "the logout waits for the connect";
  EXPECT_EQ(reset_.calls.load(), 0);
  connect->release();
  EXPECT_TRUE(logout.get().ok());
  EXPECT_EQ(vpn_state().status, VpnStatus::Disconnected);
}

TEST_F(Logout, APoisonedVpnStateLockEndsTheRunAndItsResultIsSharedLikeAnyOther) {
  // Throwing while the guard is alive poisons the lock as the stack unwinds, so later attempts to
  // take it report an error.
  try {
    auto held = state_->vpn_state.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const Status result = start_logout(0).get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Lock poisoned: " + std::string(kPoisonedLockText));
  EXPECT_EQ(state_->auth_generation.load(), 1u) << "the session ended before the lock failed";
  // A run that ends early is counted as completed too; without that, the call below would start a
  // second run instead of receiving this result.
  EXPECT_EQ(state_->completed_logouts.load(), 1u);
  const Status joined = start_logout(0).get();
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().message(), result.error().message());
}

TEST_F(Logout, AnOverlappingCallWithoutACachedResultSaysSo) {
  // Raises the count without any run behind it, so a call that observed 0 looks overlapped but
  // finds no stored result.
  state_->completed_logouts = 1;
  const Status result = start_logout(0).get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), kOverlappingLogoutWithoutResult);
  // The generation is untouched, so the call reported the problem without starting a logout of its
  // own.
  EXPECT_EQ(state_->auth_generation.load(), 0u);
}

}  // namespace
}  // namespace corvane::client
