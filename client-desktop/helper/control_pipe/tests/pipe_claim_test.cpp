// Claiming the control pipe: the standalone duplicate, the takeover of an older helper and the
// claim that gives up.
#include <boost/asio/co_spawn.hpp>

#include "control_pipe/pipe_listener.h"
#include "control_pipe/protocol.h"
#include "platform/testing/wine.h"
#include "test_support.h"

#ifndef _WIN32
// Another account comes from a forked child that changes its user: Windows has no fork, and
// wine runs every process as the one user. These run on the stand-ins.
#include "platform/testing/foreign_pipe_server.h"
#endif

namespace corvane::helper::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Claims the control pipe against a name that is already held, and checks the returned variant
// (PipeOwned, DuplicateExit or Error) together with the log. Each test first sets up a holder and
// keeps it alive, then makes a second claim with shortened timings. What differs is the holder:
// idle, serving, or running under another account. The flag passed to the claim chooses between
// leaving as a standalone duplicate and trying to take over as the service.
class ClaimTest : public HelperFixture {
 protected:
  // Shortens only the waits a contested claim goes through; every other timing keeps its default.
  ListenerTimings fast() {
    ListenerTimings t;
    t.claim_backoff_base = 20ms;
    t.takeover_exchange = 200ms;
    t.takeover_probe_interval = 50ms;
    return t;
  }
};

TEST_F(ClaimTest, AStandaloneDuplicateLeavesAtOnce) {
  CORVANE_SKIP_UNDER_WINE("wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE: a second owner is never refused");
  // The result stays in a local so that the pipe instance it owns still holds the name during the
  // second claim.
  auto first = run(claim_control_pipe(false, ListenerTimings{}));
  ASSERT_TRUE(std::holds_alternative<PipeOwned>(first));
  auto second = run(claim_control_pipe(false, fast()));
  EXPECT_TRUE(std::holds_alternative<DuplicateExit>(second));
  // The match ends at "e=" because the error text after it depends on the platform.
  EXPECT_NE(log_text().find("another helper owns the control pipe; standalone duplicate is exiting e="),
            std::string::npos);
}

TEST_F(ClaimTest, TheServiceTakesOverFromAnOlderHelperThroughItsPipe) {
  CORVANE_SKIP_UNDER_WINE("wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE: a second owner is never refused");
  auto old = run(claim_control_pipe(false, ListenerTimings{}));
  ASSERT_TRUE(std::holds_alternative<PipeOwned>(old));
  auto old_stop = HelperStopSignal::create();
  // The old helper must be serving before the second claim starts, since the takeover is a request
  // over its pipe that needs an answer.
  auto old_serving = asio::co_spawn(io_,
                                    serve_control_pipe(std::move(std::get<PipeOwned>(old).instance), context_,
                                                       old_stop, ListenerTimings{}, SessionLimits{}),
                                    asio::use_future);
  auto claimed = run(claim_control_pipe(true, fast()));
  ASSERT_TRUE(std::holds_alternative<PipeOwned>(claimed));
  // Shows that the old helper was stopped by the request itself: nothing in the test sets this
  // signal.
  EXPECT_TRUE(old_stop->is_set());
  EXPECT_EQ(old_serving.wait_for(2s), std::future_status::ready);
  const std::string log = log_text();
  EXPECT_NE(log.find("Named Pipe creation failed (attempting to shut down old helper): "), std::string::npos);
  EXPECT_NE(log.find("Old helper acknowledged shutdown, waiting..."), std::string::npos);
  EXPECT_NE(log.find("Named Pipe creation succeeded on attempt 2"), std::string::npos);
}

TEST_F(ClaimTest, AnOwnerThatNeverAnswersMakesTheClaimGiveUpAfterFiveAttempts) {
  CORVANE_SKIP_UNDER_WINE("wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE: a second owner is never refused");
  // Owned but never served, so the shutdown request gets no answer and the exchange runs into its
  // 200ms limit.
  auto held = run(claim_control_pipe(false, ListenerTimings{}));
  ASSERT_TRUE(std::holds_alternative<PipeOwned>(held));
  const auto started = std::chrono::steady_clock::now();
  auto claimed = run(claim_control_pipe(true, fast()));
  ASSERT_TRUE(std::holds_alternative<Error>(claimed));
  EXPECT_EQ(std::get<Error>(claimed).message(), "Cannot create Named Pipe after 5 attempts (stale helper?)");
  // Five attempts have four gaps: the unanswered exchange (200ms), then backoffs doubling from
  // 20ms to 40ms and 80ms, at least 340ms in all. There is no upper bound, as a loaded machine may
  // take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms + 20ms + 40ms + 80ms);
  const std::string log = log_text();
  EXPECT_NE(log.find("old helper shutdown was not acknowledged before recovery continued"),
            std::string::npos);
  for (const char* line :
       {"Pipe creation retry 1 failed, backoff 20ms: ", "Pipe creation retry 2 failed, backoff 40ms: ",
        "Pipe creation retry 3 failed, backoff 80ms: "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // The last attempt ends in the error, so no further backoff follows it.
  EXPECT_EQ(log.find("Pipe creation retry 4"), std::string::npos);
}

#ifndef _WIN32
// Another account took the name before the helper: whether started by hand or as the service, the
// helper neither leaves as a duplicate nor sends the holder anything; it refuses to run and names
// who holds the name.
TEST_F(ClaimTest, ANameHeldByAnotherAccountIsRefusedInEitherModeAndItsHolderLogged) {
  constexpr std::uint32_t kOtherUser = 65534;
  platform::testing::ForeignPipeServer squatter(std::string(kControlPipeName), kOtherUser,
                                                "{\"status\":\"shutdown\"}\n");
  // The holder must have the name before the first claim, or that claim could simply succeed.
  ASSERT_TRUE(squatter.ready());
  const std::string holder = "process " + std::to_string(squatter.pid()) + " of account " +
                             platform::account_name_for_user_id(kOtherUser).value() + " (uid " +
                             std::to_string(kOtherUser) + ")";
  // One holder serves both rounds, so the refusal in the first must leave it in place for the
  // second.
  for (bool service_mode : {false, true}) {
    auto claimed = run(claim_control_pipe(service_mode, fast()));
    ASSERT_TRUE(std::holds_alternative<Error>(claimed)) << "service mode " << service_mode;
    EXPECT_EQ(std::get<Error>(claimed).message(),
              "refusing to serve \\\\.\\pipe\\corvane-vpn: the name is held by " + holder);
  }
  // Checked after both rounds, so it covers the service mode too, where a holder of the same
  // account would be asked to shut down.
  EXPECT_EQ(squatter.stop(), "") << "nothing was sent to the holder";
  EXPECT_NE(log_text().find("the control pipe's name is held by another account; refusing to run pid=" +
                            std::to_string(squatter.pid())),
            std::string::npos)
      << log_text();
}
#endif

}  // namespace
}  // namespace corvane::helper::testing
