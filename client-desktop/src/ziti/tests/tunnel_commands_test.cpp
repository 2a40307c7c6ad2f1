// Pause with helper recovery, the identity reset, the forced re-enrolment and the direct tunnel
// commands against a scripted helper pipe.
#include <gtest/gtest.h>

#include <mutex>

#include "fake_helper_pipe_server.h"
#include "platform/file_system.h"
#include "ziti/identity_reset.h"
#include "ziti/tunnel_stop.h"
#include "ziti_test_support.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeHelperPipeServer;
using PipeReply = testing::FakeReply;

// Answers by command from a table; records the commands.
class TableHelper {
 public:
  explicit TableHelper(std::map<std::string, std::vector<PipeReply>> replies)
      : replies_(std::move(replies)) {}
  // Takes replies in order but keeps the last one of a list: with {A, B} the requests get A, B, B
  // and so on, and a list of one answers without end. A command missing from the table closes the
  // connection, yet it is recorded first, so an unexpected command still shows in commands().
  PipeReply answer(const std::string& request) {
    // An empty request holds no JSON and would make the parse throw; it is closed and left out of
    // the records.
    if (request.empty()) return PipeReply::close();
    const std::string cmd = Json::parse(request)["cmd"];
    // Covers the reply table as well as both records, so that a test can read the records while
    // the pipe server is still answering.
    std::lock_guard lock(mutex_);
    commands_.push_back(cmd);
    requests_.push_back(request);
    // operator[] adds an empty list for an unknown command, which the next line turns into a
    // close.
    auto& queue = replies_[cmd];
    if (queue.empty()) return PipeReply::close();
    PipeReply reply = queue.front();
    if (queue.size() > 1) queue.erase(queue.begin());
    return reply;
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<PipeReply>> replies_;
  // Grows in step with requests_: the same index in both lists belongs to the same request.
  std::vector<std::string> commands_;
  std::vector<std::string> requests_;
};

class TunnelCommandsTest : public testing::ZitiFixture {
 protected:
  // The server's callback holds a reference to the helper, so the helper must be declared before
  // the pipe and outlive it; the tests keep that order. The callback's second argument is not
  // used.
  std::unique_ptr<FakeHelperPipeServer> serve(TableHelper& helper) {
    return std::make_unique<FakeHelperPipeServer>(
        [&helper](const std::string& request, std::size_t) { return helper.answer(request); });
  }
  // Lets a direct start skip the real helper installation: the first seam hands back the given
  // status, the second reports the installed tunnel program's text whatever path it gets.
  static ConnectFlowSeams helper_seams(Status ensured = Status{}) {
    ConnectFlowSeams seams;
    // The coroutine reads the status from the lambda object and not from its own frame, so the
    // lambda object must live until the coroutine has finished.
    seams.ensure_helper_running = [ensured](AppState&) -> asio::awaitable<Status> { co_return ensured; };
    seams.helper_components_current = [](const std::filesystem::path&) -> Result<std::string> {
      return std::string(kInstalledTunnelProgramText);
    };
    return seams;
  }
};

// A helper with nothing left running: no process, no networking, no resolver, cleanup confirmed.
// The identity reset test pairs it with a reset that is never answered, so this status is what
// proves the success.
constexpr const char* kCleanedUp =
    R"({"running":false,"pid":null,"lifecycle_busy":false,"network_enabled":false,"resolver_count":0,"process_cleanup_confirmed":true})";

TEST_F(TunnelCommandsTest, PauseIsRetriedOnceAfterARejectionAndLostAcknowledgementsAreSettledByStatus) {
  {
    // The second rejection is there to expose a retry: if one were sent, it would be answered and
    // the count of "ziti_pause" below would be 2.
    TableHelper helper({{"ziti_pause",
                         {PipeReply::line(R"({"command_ok":false,"last_error":"busy"})"),
                          PipeReply::line(R"({"command_ok":false,"last_error":"still busy"})")}}});
    auto pipe = serve(helper);
    // The recovery finds no helper service here: the retry is not sent.
    Status paused = runtime_.run(pause_tunnel_with_recovery(*state_));
    // ASSERT rather than EXPECT, because the next check reads error(), which needs a failed
    // status.
    ASSERT_FALSE(paused.ok());
    // The brackets hold the last_error of the first reply, "busy". Only the start is compared, as
    // the rest is the recovery's own error text.
    EXPECT_TRUE(paused.error().message().starts_with(
        "Unable to confirm VPN disconnect (busy); helper recovery failed: "))
        << paused.error().message();
    // A rejection is certain: no "ziti_status" is read, and no second pause follows a failed
    // recovery (which itself asks the pipe's owner for its "status" and retires it).
    auto commands = helper.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "ziti_pause"), 1);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "ziti_status"), 0);
  }
  {
    // A pause whose reply never comes, while the helper reports networking down: confirmed.
    TableHelper helper(
        {{"ziti_pause", {PipeReply::silent()}},
         {"ziti_status",
          {PipeReply::line(R"({"lifecycle_busy":false,"network_enabled":false,"resolver_count":0})")}}});
    auto pipe = serve(helper);
    Status paused = runtime_.run(pause_tunnel_with_recovery(*state_));
    ASSERT_TRUE(paused.ok()) << paused.error().message();
    // The whole list is compared: one pause and one status, so neither a second pause nor a
    // recovery command went out.
    EXPECT_EQ(helper.commands(), (std::vector<std::string>{"ziti_pause", "ziti_status"}));
  }
  {
    // Still one resolver: not confirmed, the helper is recovered (a stand-in here) ... and the
    // stop, too, ends with its own word.
    TableHelper helper(
        {{"ziti_stop", {PipeReply::silent()}},
         {"ziti_status",
          {PipeReply::line(
              R"({"running":true,"lifecycle_busy":false,"network_enabled":true,"resolver_count":1})")}}});
    auto pipe = serve(helper);
    // Here the status contradicts the stop on three points (running, network_enabled, one
    // resolver), so the lost reply cannot be settled as a success.
    Status stopped = runtime_.run(stop_tunnel_with_recovery(*state_));
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(stopped.error().message().starts_with("Unable to confirm VPN stop ("))
        << stopped.error().message();
  }
}

TEST_F(TunnelCommandsTest, TheIdentityResetTrustsTheHelpersAcknowledgementOrDeletesLocallyAndProves) {
  // The file has to exist before the first reset; otherwise the check that the client left it
  // alone would prove nothing.
  store_identity();
  {
    TableHelper helper({{"ziti_reset_identity", {PipeReply::line(R"({"identity_reset":true})")}}});
    auto pipe = serve(helper);
    Status reset = runtime_.run(reset_ziti_identity());
    ASSERT_TRUE(reset.ok()) << reset.error().message();
    EXPECT_TRUE(platform::path_exists(protected_identity_path())) << "the client deletes nothing itself";
    // Compared as parsed JSON, so the order of the keys on the wire does not matter. at(0) throws,
    // and so fails the test, if no request was recorded.
    auto request = Json::parse(helper.requests().at(0));
    EXPECT_EQ(request,
              Json({{"cmd", "ziti_reset_identity"}, {"identity_path", protected_identity_path().string()}}));
  }
  {
    // The identity stored at the top is still in place, because the scripted helper only
    // acknowledged the first reset. The refusal here makes the client delete the files itself.
    TableHelper helper(
        {{"ziti_reset_identity", {PipeReply::line(R"({"identity_reset":false,"last_error":"   "})")}}});
    auto pipe = serve(helper);
    Status reset = runtime_.run(reset_ziti_identity());
    ASSERT_FALSE(reset.ok());
    // A last_error of blanks counts as no message, so the text falls back to the missing
    // acknowledgement. The reset is still an error although the local files are gone.
    EXPECT_EQ(reset.error().message(),
              "local identity removed, but privileged tunnel cleanup was not confirmed: helper omitted "
              "identity_reset acknowledgement");
    EXPECT_FALSE(identity_artifacts_present());
  }
  {
    // The answer was lost after the helper cleaned up: proved by the status.
    store_identity();
    TableHelper helper(
        {{"ziti_reset_identity", {PipeReply::silent()}}, {"ziti_status", {PipeReply::line(kCleanedUp)}}});
    auto pipe = serve(helper);
    auto timings = testing::short_timings();
    // The scripted reset is silent, so the client waits out this whole limit before it turns to
    // the status; 300 ms keeps the test short.
    timings.identity_reset_limit = 300ms;
    ScopedHelperClientTimings quick(timings);
    Status reset = runtime_.run(reset_ziti_identity());
    ASSERT_TRUE(reset.ok()) << reset.error().message();
    EXPECT_FALSE(identity_artifacts_present());
  }
}

TEST_F(TunnelCommandsTest, ForcedReenrolmentChecksTheSessionAndClearsTheConnectedGeneration) {
  store_identity();
  TableHelper helper({{"ziti_reset_identity", {PipeReply::line(R"({"identity_reset":true})")}}});
  auto pipe = serve(helper);
  // Marks an attempt as connected, so that the last check of the successful run can see the mark
  // cleared.
  state_->connected_attempt_id.store(0);
  // 3 does not match the session of the fresh state, while 0, used below, does.
  EXPECT_EQ(runtime_.run(ziti_force_reenroll(*state_, 3)).error().message(), "AUTH_EXPIRED");
  // The session is checked before the helper is contacted: a stale caller must not reset the
  // identity.
  EXPECT_TRUE(helper.commands().empty());
  auto result = runtime_.run(ziti_force_reenroll(*state_, 0));
  ASSERT_TRUE(result.ok()) << result.error().message();
  // Success carries no data, just JSON null.
  EXPECT_TRUE(result->is_null());
  EXPECT_EQ(helper.commands(), std::vector<std::string>{"ziti_reset_identity"});
  EXPECT_EQ(state_->connected_attempt_id.load(), kNoConnectedAttempt);

  // With no helper at all: the local files go, the recovery fails, and the text says so.
  pipe.reset();
  // Puts an identity back, so that the final check proves a local deletion and not files that were
  // absent anyway.
  store_identity();
  auto failed = runtime_.run(ziti_force_reenroll(*state_, 0));
  ASSERT_FALSE(failed.ok());
  // Two messages are nested: the reset's own text, as in the identity reset test, stands in the
  // brackets of the recovery's message.
  EXPECT_TRUE(
      failed.error().message().starts_with("Unable to confirm tunnel and identity cleanup (local identity "
                                           "removed, but privileged tunnel cleanup was not "
                                           "confirmed: "))
      << failed.error().message();
  EXPECT_FALSE(identity_artifacts_present());
}

TEST_F(TunnelCommandsTest, DirectStartNeedsAnIdentityKeepsTheRuntimeCopyOnSuccessAndRemovesItOnFailure) {
  // Used in order by the two starts that reach the helper: first the refusal, then the success.
  // The start without an identity must not use one up, which the empty command list confirms.
  TableHelper helper(
      {{"ziti_start",
        {PipeReply::line(R"({"running":false,"command_ok":false,"last_error":"refused"})"),
         PipeReply::line(R"({"running":true,"command_ok":true,"identity_path":"x","pid":7})")}}});
  auto pipe = serve(helper);
  auto absent = runtime_.run(ziti_tunnel_start(*state_, std::nullopt, helper_seams()));
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "No Ziti identity enrolled yet -call ziti_enroll first");
  EXPECT_TRUE(helper.commands().empty());

  store_identity();
  auto refused = runtime_.run(ziti_tunnel_start(*state_, std::nullopt, helper_seams()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "refused");
  // Only the runtime copy is removed after a refusal. The protected identity stays, since the next
  // start succeeds without storing it again.
  EXPECT_FALSE(platform::path_exists(*runtime_identity_path()));

  auto started = runtime_.run(ziti_tunnel_start(*state_, std::nullopt, helper_seams()));
  ASSERT_TRUE(started.ok()) << started.error().message();
  // The helper's reply comes back with its fields unchanged; the keys are in ascending order
  // because the JSON object sorts them.
  EXPECT_EQ(to_compact_json(*started), R"({"command_ok":true,"identity_path":"x","pid":7,"running":true})");
  EXPECT_TRUE(platform::path_exists(*runtime_identity_path())) << "the tunnel program reads it";
}

TEST_F(TunnelCommandsTest, DirectStopStatusAndStats) {
  TableHelper helper({{"ziti_stop",
                       {PipeReply::line(R"({"command_ok":false,"last_error":"no tunnel"})"),
                        PipeReply::line(R"({"running":false,"command_ok":true})")}},
                      {"ziti_status", {PipeReply::line(R"({"running":false,"command_ok":true})")}},
                      {"ziti_stats", {PipeReply::line(R"({"tx":1})")}}});
  auto pipe = serve(helper);
  // The direct stop returns the helper's last_error as it stands, without the "Unable to confirm
  // VPN stop" frame of the stop with recovery. The second call then gets the second scripted
  // reply.
  EXPECT_EQ(runtime_.run(ziti_tunnel_stop()).error().message(), "no tunnel");
  EXPECT_EQ(to_compact_json(*runtime_.run(ziti_tunnel_stop())), R"({"command_ok":true,"running":false})");
  auto status = runtime_.run(ziti_tunnel_status());
  ASSERT_TRUE(status.ok()) << status.error().message();
  // identity_present is not in the helper's reply: the client adds it, and it is false because
  // this test stores no identity.
  EXPECT_EQ(to_compact_json(*status), R"({"command_ok":true,"identity_present":false,"running":false})");
  EXPECT_EQ(to_compact_json(*runtime_.run(ziti_tunnel_stats())), R"({"tx":1})");

  pipe.reset();
  // With the pipe gone, the status is an error and not a made-up "not running" answer.
  auto unreachable = runtime_.run(ziti_tunnel_status());
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(unreachable.error().message().starts_with("Unable to query helper ziti status: "));
}

}  // namespace
}  // namespace corvane::client
