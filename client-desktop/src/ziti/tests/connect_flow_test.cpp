// The connect, disconnect and state commands against a scripted helper pipe, the fake
// provisioning API and the fake tunnel program (for enrolment). The scripted pipe stands in for
// the helper's answers; making the helper run and the installed-components check are seams here
// (the real helper is exercised by the end-to-end tests).
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "fake_helper_pipe_server.h"
#include "helper_client/client_state_helpers.h"
#include "helper_client/helper_requests.h"
#include "platform/file_system.h"
#include "provisioning/session_metadata.h"
#include "ziti/connect_helpers.h"
#include "ziti/identity_preparation.h"
#include "ziti_test_support.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeHelperPipeServer;
using PipeReply = testing::FakeReply;

// A helper status at a readiness stage (1, 2, 5 or 6; 0 is not running).
std::string status_at(int stage, const std::string& identity) {
  // Fields switch on cumulatively as the stage rises. At stage 5, for instance, the network is
  // enabled, one resolver is installed, DNS is flushed, the router is connected and two services
  // are listed, but fully_ready is still false and the data plane is null with 0 successes.
  // Passing 3 or 4 would give the same JSON as 2.
  Json s;
  s["running"] = stage > 0;
  s["lifecycle_busy"] = false;
  s["network_enabled"] = stage >= 2;
  s["resolver_count"] = stage >= 2 ? 1 : 0;
  s["dns_ready_flushed"] = stage >= 5;
  s["fully_ready"] = stage >= 6;
  s["router_connected"] = stage >= 5;
  s["services_count"] = stage >= 5 ? 2 : 0;
  s["dns_healthy"] = nullptr;
  // Both branches are wrapped in Json because a bool and nullptr have no common type for the
  // conditional operator.
  s["data_plane_healthy"] = stage >= 6 ? Json(true) : Json(nullptr);
  s["data_plane_successes"] = stage >= 6 ? 2 : 0;
  s["identity_path"] = identity;
  // The "tunnel exited" readiness case expects this exact text to come through as the start of the
  // connect error.
  if (stage == 0) s["last_error"] = "tunnel exited with code 1";
  return s.dump();
}

// The helper's side of the pipe: ziti_start answers at stage 1 for the request's identity;
// ziti_status walks through the scripted stages and then repeats the last one.
class ScriptedHelper {
 public:
  // One stage is used up per answered ziti_status. With an empty list the answers come from last_,
  // so a test either relies on its initial 2 or sets it with hold_at.
  explicit ScriptedHelper(std::deque<int> stages) : stages_(std::move(stages)) {}
  // It is called with mutex_ held, so a hook must not call commands(), start_request() or
  // hold_at() on the same helper: the mutex is not recursive and the call would deadlock. Hooks
  // here touch the application state instead.
  std::function<void()> on_status;          // runs before each ziti_status answer
  // The command is still recorded before the connection closes, so it shows up in commands().
  bool close_status = false;                // ziti_status connections are closed unanswered
  // When unset, the start echoes the path from the request; set to another path it makes the
  // acknowledgement name a tunnel the connect did not ask for.
  std::optional<std::string> ack_identity;  // the identity the start acknowledges

  // Records the command first and then picks the reply, so commands() also lists requests whose
  // connection is closed unanswered. An unknown command is recorded and closed too, which shows up
  // as an unexpected entry in tests that compare the whole list.
  PipeReply answer(const std::string& request) {
    // Handled before parsing, since Json::parse throws on empty text.
    if (request.empty()) return PipeReply::close();
    auto parsed = Json::parse(request);
    const std::string cmd = parsed["cmd"];
    // Held to the end of the answer, because the test thread reads the commands and moves the
    // stage while requests are being served.
    std::lock_guard lock(mutex_);
    commands_.push_back(cmd);
    if (cmd == "ziti_start") {
      // Kept so that later ziti_status answers name the requested identity, even when ack_identity
      // made the acknowledgement name another.
      identity_ = parsed["identity_path"];
      start_request_ = parsed;
      // The acknowledgement takes nothing from stages_ and leaves last_ alone, so the script
      // describes the status answers alone. A script of {2, 5, 6} is therefore seen by a connect
      // as 1, 2, 5, 6.
      return PipeReply::line(status_at(1, ack_identity.value_or(identity_)));
    }
    if (cmd == "ziti_status") {
      if (close_status) return PipeReply::close();
      if (on_status) on_status();
      // With {2, 1, 1} the answers are 2, 1, 1 and then 1 for as long as the helper is asked,
      // because the last stage taken is stored back in last_.
      int stage = last_;
      if (!stages_.empty()) {
        stage = stages_.front();
        stages_.pop_front();
      }
      last_ = stage;
      return PipeReply::line(status_at(stage, identity_));
    }
    if (cmd == "ziti_pause" || cmd == "ziti_stop") return PipeReply::line(R"({"command_ok":true})");
    if (cmd == "ziti_reset_identity") return PipeReply::line(R"({"identity_reset":true})");
    if (cmd == "ziti_network_changed") return PipeReply::line(R"({"ok":true})");
    return PipeReply::close();
  }
  std::vector<std::string> commands() {
    // Returns a copy taken under the lock, so a test can count and compare while the pipe goes on
    // recording.
    std::lock_guard lock(mutex_);
    return commands_;
  }
  Json start_request() {
    std::lock_guard lock(mutex_);
    return start_request_;
  }
  void hold_at(int stage) {
    std::lock_guard lock(mutex_);
    // The rest of the script is dropped as well; otherwise the next statuses would still walk
    // through it before reaching the held stage. Tests call this in mid-connect to let a waiting
    // attempt finish.
    stages_.clear();
    last_ = stage;
  }

 private:
  std::mutex mutex_;
  std::deque<int> stages_;
  // An unscripted helper sits at stage 2, short of readiness, so a connect against it keeps
  // waiting.
  int last_ = 2;
  // Reported by status answers until a ziti_start supplies the path, which covers tests that query
  // the state without starting a tunnel.
  std::string identity_ =
      "C:\\Users\\alice\\AppData\\Local\\ai.corvane.vpn\\runtime\\ziti-identity.runtime.json";
  Json start_request_;
  std::vector<std::string> commands_;
};

// Adds to the shared fixture the options with both seams replaced, a pipe driven by a
// ScriptedHelper, and readers that turn the recorded events into short lists of names. Comparing
// those lists checks order and duplicates together.
class ConnectFlowTest : public testing::ZitiFixture {
 protected:
  TunnelCommandOptions options() {
    TunnelCommandOptions o;
    o.flow = quick_flow();
    // Succeeds at once, so the pipe server a test sets up is the helper the flow talks to.
    o.flow.seams.ensure_helper_running = [](AppState&) -> asio::awaitable<Status> { co_return Status{}; };
    o.flow.seams.helper_components_current = [](const std::filesystem::path&) -> Result<std::string> {
      return std::string(kInstalledTunnelProgramText);
    };
    o.join_poll = 10ms;
    return o;
  }
  std::unique_ptr<FakeHelperPipeServer> serve(ScriptedHelper& helper) {
    // The handler keeps a reference to the helper, so the helper must outlive the server. The
    // tests declare the helper first and the pipe after it, which destroys them in the right
    // order.
    return std::make_unique<FakeHelperPipeServer>(
        [&helper](const std::string& request, std::size_t) { return helper.answer(request); });
  }
  // Copies the state while the temporary lock guard lives, so the result can be examined after the
  // lock is released.
  VpnState vpn() { return **state_->vpn_state.lock(); }
  std::vector<std::string> milestones() {
    std::vector<std::string> names;
    for (const auto& payload : events_named("vpn://connect-progress")) {
      auto p = Json::parse(payload);
      // Checked on each progress event, and it holds for the stall test too: the payload reports
      // 75 even when the attempt runs with a budget of 300ms.
      EXPECT_EQ(p["stallBudgetSecs"], 75);
      // A null milestone gets a name of its own, because get<std::string>() throws on null and a
      // progress event without a milestone should appear in the comparison rather than abort it.
      names.push_back(p["milestone"].is_null() ? "null" : p["milestone"].get<std::string>());
    }
    return names;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> names;
    for (const auto& payload : events_named("vpn://state")) names.push_back(Json::parse(payload)["status"]);
    return names;
  }
};

TEST_F(ConnectFlowTest, AFirstConnectEnrolsStartsWithWarmupHostsAndCommitsConnected) {
  // Three forms of service feed the warm-up list. "Wiki.Corp.Example." is lower-cased and loses
  // its final dot, the wildcard names no single host and is dropped, and the mail host is taken
  // from its action_url. The result is sorted, so mail precedes wiki although it is listed last.
  api_->set_services(R"([{"id":"1","name":"wiki","intercept_host":"Wiki.Corp.Example.","authorized":true},
                         {"id":"2","name":"all","intercept_host":"*.corp.example","authorized":true},
                         {"id":"3","name":"mail","action_url":"https://mail.corp.example/inbox","authorized":true}])");
  // No identity is stored beforehand, so this connect has to enrol. With the acknowledgement the
  // stages run 1, 2, 2, 5, 6; the repeated 2 brings no second milestone, which leaves four names
  // for five answers.
  ScriptedHelper helper({2, 2, 5, 6});
  auto pipe = serve(helper);
  auto result = runtime_.run(connect_vpn(app_, *state_, true, 0, options()));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(result->is_null());

  EXPECT_EQ(milestones(), (std::vector<std::string>{"process-running", "resolver-installed",
                                                    "tunnel-dns-healthy", "system-dns-ready"}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Connecting", "Connected"}));
  const VpnState state = vpn();
  EXPECT_EQ(state.status, VpnStatus::Connected);
  EXPECT_EQ(state.tunnel_ip, "100.64.10.1");
  EXPECT_TRUE(state.connected_since.has_value());
  // Generation 0 is a real value here and differs from kNoConnectedAttempt, which stands for no
  // connected session.
  EXPECT_EQ(state_->connected_attempt_id.load(), 0u) << "the connected auth generation";
  EXPECT_EQ(read_user_intent_file().value(), "connected");

  // Enrolled through the provisioning API and the tunnel program; the Device ID is the new one.
  ASSERT_EQ(api_->enrolled_identities().size(), 1u);
  EXPECT_EQ(read_device_id_file_job().value(), api_->enrolled_identities()[0]);
  EXPECT_TRUE(platform::path_exists(protected_identity_path()));

  const Json start = helper.start_request();
  EXPECT_EQ(start["identity_path"], runtime_identity_path()->string());
  // The range starts with the address that the state reports as tunnel_ip.
  EXPECT_EQ(start["dns_ip_range"], "100.64.10.1/24");
  EXPECT_EQ(start["warmup_hosts"], Json::parse(R"(["mail.corp.example","wiki.corp.example"])"));
  EXPECT_TRUE(platform::path_exists(*runtime_identity_path()))
      << "the helper's tunnel reads the runtime copy";

  // Connected under this generation with a ready helper: the next connect asks once and is done.
  const auto before = helper.commands().size();
  // The script is used up, so the helper repeats stage 6 and counts as ready. One further command
  // means that no second ziti_start was sent.
  auto again = runtime_.run(connect_vpn(app_, *state_, true, 0, options()));
  ASSERT_TRUE(again.ok());
  const auto commands = helper.commands();
  ASSERT_EQ(commands.size(), before + 1);
  EXPECT_EQ(commands.back(), "ziti_status");
}

TEST_F(ConnectFlowTest, ASecondConnectJoinsTheRunningAttemptAndGetsItsResult) {
  store_identity();
  api_->set_identity_status(R"({"enrolled":true,"revoked":false,"identity_id":"dev-1"})");
  ScriptedHelper helper({});
  // Held short of readiness so that the first attempt is still running when the second one
  // arrives.
  helper.hold_at(2);
  auto pipe = serve(helper);
  auto first = spawn(connect_vpn(app_, *state_, true, 0, options()));
  // Waits at most 500 x 10ms = 5s for two recorded commands, rather than trusting one fixed delay
  // on a slow machine.
  for (int i = 0; i < 500 && helper.commands().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(helper.commands().size(), 2u) << "the first attempt follows readiness";
  auto second = spawn(connect_vpn(app_, *state_, true, 0, options()));
  // Gives the second connect time to meet the running attempt. Were the helper released too early,
  // the second could find the tunnel already connected and finish without joining, and the start
  // count below would still be 1.
  std::this_thread::sleep_for(50ms);
  helper.hold_at(6);
  auto first_result = first.get();
  auto second_result = second.get();
  ASSERT_TRUE(first_result.ok()) << first_result.error().message();
  ASSERT_TRUE(second_result.ok()) << second_result.error().message();
  auto commands = helper.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "ziti_start"), 1);
  // Nothing is enrolled in this test; the id comes from the identity_id in the verification answer
  // set above.
  EXPECT_EQ(read_device_id_file_job().value(), "dev-1") << "repaired from the verification";
}

TEST_F(ConnectFlowTest, AStageStuckPastItsBudgetEndsAsAWarmRetryWithoutRollback) {
  store_identity();
  // Stage 2, then back to 1 for good: the stage stays 2 and its stall clock runs on.
  ScriptedHelper helper({2, 1, 1});
  auto pipe = serve(helper);
  auto o = options();
  // Below one second, so the whole-second figures in both accepted messages read 0s.
  o.flow.timings.stall_budget = 300ms;
  auto result = runtime_.run(connect_vpn(app_, *state_, false, 0, o));
  ASSERT_FALSE(result.ok());
  const std::string message = result.error().message();
  // The budget runs out either before a status probe (the stall text) or just after one that
  // still shows the regressed stage (that status with the stage's stall): both name the stage
  // the attempt is stuck at, and which comes first is the machine's timing.
  EXPECT_TRUE(message == "Ziti 隧道就绪观测停滞：正在连接安全网络，已停滞 0s（总计 0s）" ||
              message ==
                  "Ziti tunnel is running but managed networking is disabled；已完成「网络配置完成」，"
                  "正在连接安全网络 已停滞 0s（总计 0s）")
      << message;
  // Falling back to stage 1 neither withdraws the second milestone nor repeats the first.
  EXPECT_EQ(milestones(), (std::vector<std::string>{"process-running", "resolver-installed"}));
  // The prefixes that carry the retry and rollback decision inside the flow must be gone by the
  // time the error is returned.
  EXPECT_EQ(message.find("__CORVANE"), std::string::npos);
  auto commands = helper.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "ziti_pause"), 0) << "the live tunnel is kept";
  EXPECT_EQ(read_user_intent_file().value(), "connected") << "a warm retry keeps the intent";
  EXPECT_EQ(vpn().status, VpnStatus::Disconnected);
  EXPECT_EQ(vpn().error, message);
}

// Three ways for readiness to fail, told apart by what happens to the tunnel. A tunnel reported as
// exited is rolled back and the intent withdrawn; unanswered status requests and an
// acknowledgement for another identity leave both alone.
TEST_F(ConnectFlowTest, ReadinessFailuresAreMarkedForTheCommand) {
  struct Case {
    std::string name;
    std::function<void(ScriptedHelper&)> script;
    std::string message_start;
    bool rolled_back;  // "ziti_pause" sent, intent back to "disconnected"
  };
  const std::vector<Case> cases = {
      {"status unavailable", [](ScriptedHelper& h) { h.close_status = true; },
       "Ziti helper status remained unavailable after ", false},
      {"tunnel exited", [](ScriptedHelper& h) { h.hold_at(0); }, "tunnel exited with code 1", true},
      {"another identity",
       [](ScriptedHelper& h) { h.ack_identity = "C:\\other\\ziti-identity.runtime.json"; },
       "Ziti helper start acknowledgement belongs to a different identity", false},
  };
  store_identity();
  for (const auto& c : cases) {
    // A fresh helper and pipe per case keep the command counts apart. The intent file carries
    // over: the second case leaves it "disconnected" and the third expects "connected", so a
    // connect has to write the intent anew.
    ScriptedHelper helper({});
    c.script(helper);
    auto pipe = serve(helper);
    auto result = runtime_.run(connect_vpn(app_, *state_, false, 0, options()));
    ASSERT_FALSE(result.ok()) << c.name;
    // Compared by its start because the "status unavailable" text goes on with a part that the
    // table leaves open.
    EXPECT_TRUE(result.error().message().starts_with(c.message_start))
        << c.name << ": " << result.error().message();
    auto commands = helper.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "ziti_pause"), c.rolled_back ? 1 : 0) << c.name;
    EXPECT_EQ(read_user_intent_file().value(), c.rolled_back ? "disconnected" : "connected") << c.name;
    EXPECT_EQ(vpn().status, VpnStatus::Disconnected) << c.name;
  }
}

// The sign-in changes while the tunnel comes up. The helper still goes on to full readiness, so
// what stops the commit is the generation check and not a failed tunnel; no "Connected" event may
// appear, not even briefly.
TEST_F(ConnectFlowTest, AGenerationChangeDuringReadinessGivesAuthExpiredWithoutConnected) {
  store_identity();
  ScriptedHelper helper({2, 5, 6});
  // The connect was started for generation 0, and by the first status answer the current one is 1.
  // Storing a fixed value makes repeated calls harmless.
  helper.on_status = [this] { state_->auth_generation.store(1); };
  auto pipe = serve(helper);
  auto result = runtime_.run(connect_vpn(app_, *state_, true, 0, options()));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "AUTH_EXPIRED");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Connecting", "Disconnected"}));
  EXPECT_EQ(vpn().status, VpnStatus::Disconnected);
  EXPECT_EQ(vpn().error, std::nullopt) << "an expired session shows no error";
  EXPECT_EQ(state_->connected_attempt_id.load(), kNoConnectedAttempt);
  auto commands = helper.commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), "ziti_pause") << "the started tunnel is rolled back";
}

TEST_F(ConnectFlowTest, ARevokedDeviceIsRefusedAndNeverReset) {
  store_identity();
  // Both flags are set to show which one wins: requires_reenroll with revoked false leads to a
  // reset and a new enrolment, while revoked ends the connect before that.
  api_->set_identity_status(R"({"enrolled":true,"revoked":true,"requires_reenroll":true})");
  ScriptedHelper helper({});
  // The pipe is served although no command is expected; without it a command sent by mistake would
  // leave no trace in the helper's list.
  auto pipe = serve(helper);
  auto result = runtime_.run(connect_vpn(app_, *state_, false, 0, options()));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), kRevokedAccessText);
  EXPECT_TRUE(helper.commands().empty()) << "no reset, no start, no rollback";
  EXPECT_TRUE(platform::path_exists(protected_identity_path()));
  EXPECT_EQ(vpn().error, std::string(kRevokedAccessText));
  EXPECT_EQ(read_user_intent_file().value(), "disconnected");
}

// Calls the preparation step directly, without the start and readiness that follow it in a
// connect, so the reset is the single command to expect.
TEST_F(ConnectFlowTest, AnIdentityThatMustBeReenrolledIsResetThenEnrolled) {
  store_identity(R"({"id":"old"})");
  api_->set_identity_status(R"({"enrolled":true,"revoked":false,"requires_reenroll":true})");
  ScriptedHelper helper({});
  auto pipe = serve(helper);
  // Set to a connected generation first, so that the reset has something to clear.
  state_->connected_attempt_id.store(0);
  Status prepared = runtime_.run(prepare_identity_for_connect(*state_, 0, std::nullopt, EnrolmentTimings{}));
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_EQ(helper.commands(), std::vector<std::string>{"ziti_reset_identity"});
  EXPECT_EQ(state_->connected_attempt_id.load(), kNoConnectedAttempt);
  ASSERT_EQ(api_->enrolled_identities().size(), 1u);
  auto loaded = load_protected_identity();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // Reads the identity back through its protection and compares the contents; that a file exists
  // would not show that the old identity was replaced.
  EXPECT_NE(platform::read_file_bounded(*loaded, 1 << 20).value(), R"({"id":"old"})");
}

// Separates verification failures, which keep the stored identity whatever the outcome, from an
// identity that cannot be read and has to be replaced.
TEST_F(ConnectFlowTest, VerificationFailuresAndUnusableIdentities) {
  struct Case {
    std::string name;
    int status;
    int attempts;                // a refusal is not retried, a server failure once
    std::string expected_error;  // empty: prepared
  };
  const Case cases[] = {
      {"unauthorised", 401, 1, "AUTH_EXPIRED"},
      {"forbidden", 403, 1, "verify failed: 403 Forbidden no"},
      {"unavailable", 500, 2, ""},
  };
  ScriptedHelper helper({});
  auto pipe = serve(helper);
  for (const auto& c : cases) {
    store_identity();
    // Queues as many failures as attempts are expected. For the 500 case both attempts fail and
    // the preparation still succeeds with the stored identity, so an outage of the API does not
    // block a connect.
    std::vector<testkit::FakeReply> replies(c.attempts,
                                            testkit::FakeReply::json(c.status, R"({"error":"no"})"));
    api_->fail_next("GET", "/api/v1/ziti/identity/status", replies);
    Status prepared =
        runtime_.run(prepare_identity_for_connect(*state_, 0, std::nullopt, EnrolmentTimings{}));
    if (c.expected_error.empty()) {
      EXPECT_TRUE(prepared.ok()) << c.name << ": " << prepared.error().message();
    } else {
      ASSERT_FALSE(prepared.ok()) << c.name;
      // The 401 is turned into the session code, while the 403 keeps its status line with the
      // server's own error text "no" appended.
      EXPECT_EQ(prepared.error().message(), c.expected_error);
    }
    EXPECT_TRUE(platform::path_exists(protected_identity_path())) << c.name << ": the identity is kept";
  }
  // Has to be checked before the next step, which resets and enrols once and so raises both counts
  // from 0 to 1.
  EXPECT_TRUE(helper.commands().empty());
  EXPECT_TRUE(api_->enrolled_identities().empty());

  // An identity that does not decrypt is reset and the device enrolled afresh.
  ASSERT_TRUE(write_private_file(protected_identity_path(), "not a protected blob").ok());
  Status prepared = runtime_.run(prepare_identity_for_connect(*state_, 0, std::nullopt, EnrolmentTimings{}));
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_EQ(helper.commands(), std::vector<std::string>{"ziti_reset_identity"});
  EXPECT_EQ(api_->enrolled_identities().size(), 1u);
}

TEST_F(ConnectFlowTest, DisconnectRecordsTheIntentFirstAndEndsDisconnectedOnceConfirmed) {
  ScriptedHelper helper({});
  auto pipe = serve(helper);
  {
    // The block releases the lock before the disconnect runs, since that command needs the same
    // state.
    auto guard = state_->vpn_state.lock();
    (*guard)->status = VpnStatus::Connected;
    (*guard)->tunnel_ip = "100.64.10.1";
    (*guard)->device_id = "dev-1";
    (*guard)->device_name = "WS-1";
  }
  ASSERT_TRUE(write_user_intent_file("connected").ok());
  auto result = runtime_.run(disconnect_vpn(app_, *state_, 0));
  ASSERT_TRUE(result.ok()) << result.error().message();
  // The stop passes through "Connecting" as its transitional status before it settles.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Connecting", "Disconnected"}));
  EXPECT_EQ(helper.commands(), std::vector<std::string>{"ziti_stop"});
  EXPECT_EQ(read_user_intent_file().value(), "disconnected");
  // The device id goes with the connection, while the device name set above stays.
  EXPECT_EQ(vpn().device_id, std::nullopt);
  EXPECT_EQ(vpn().device_name, "WS-1");

  // Without a helper the stop is not confirmed: the earlier status comes back with the error.
  pipe.reset();
  auto unconfirmed = runtime_.run(disconnect_vpn(app_, *state_, 0));
  ASSERT_FALSE(unconfirmed.ok());
  EXPECT_TRUE(unconfirmed.error().message().starts_with("Unable to confirm VPN stop"))
      << unconfirmed.error().message();
  EXPECT_EQ(vpn().status, VpnStatus::Disconnected) << "nothing was connected";
  EXPECT_EQ(vpn().error, unconfirmed.error().message());

  // A stale generation changes nothing.
  const auto attempt = state_->connect_attempt_id.load();
  // Generation 5 is not the current 0. The attempt number must stay as it was, because a running
  // connect compares it with its own and would be cancelled by a stale request that moved it.
  EXPECT_EQ(runtime_.run(disconnect_vpn(app_, *state_, 5)).error().message(), "AUTH_EXPIRED");
  EXPECT_EQ(state_->connect_attempt_id.load(), attempt);
}

// The disconnect ends the attempt by making its number out of date. The connect then reports the
// cancellation and sends no ziti_pause, leaving the tunnel to the disconnect's own ziti_stop.
TEST_F(ConnectFlowTest, ADisconnectDuringAConnectCancelsItWithoutRollback) {
  store_identity();
  ScriptedHelper helper({});
  helper.hold_at(2);
  auto pipe = serve(helper);
  auto connect = spawn(connect_vpn(app_, *state_, false, 0, options()));
  for (int i = 0; i < 500 && helper.commands().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(helper.commands().size(), 2u) << "the attempt follows readiness when the disconnect comes";
  auto disconnect = runtime_.run(disconnect_vpn(app_, *state_, 0));
  ASSERT_TRUE(disconnect.ok()) << disconnect.error().message();
  auto connected = connect.get();
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().message(), "VPN connection attempt cancelled");
  // Read after both commands have returned, so the list is final and a status probe sent after the
  // stop would be its last entry.
  auto commands = helper.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "ziti_pause"), 0);
  EXPECT_EQ(commands.back(), "ziti_stop");
  EXPECT_EQ(vpn().status, VpnStatus::Disconnected);
  EXPECT_EQ(read_user_intent_file().value(), "disconnected");
}

// A connect that finds the tunnel Connected asks the helper whether it is ready; another attempt
// may run and end while it waits. After a newer connect that brought the tunnel up for the same
// sign-in (the page's repair, while a launch waits) the waiting connect is done; after a disconnect
// it is cancelled. The hook leaves behind what each newer attempt leaves.
TEST_F(ConnectFlowTest, AConnectOvertakenWhileItAsksTheHelperEndsAsTheNewerAttemptLeftTheTunnel) {
  struct Case {
    const char* name;
    bool newer_disconnected;
    bool ok;
  };
  for (const Case c : {Case{"a newer connect", false, true}, Case{"a newer disconnect", true, false}}) {
    SCOPED_TRACE(c.name);
    // Connected under this sign-in, and the helper no longer reports full readiness, so the
    // connect would repair.
    (**state_->vpn_state.lock()).status = VpnStatus::Connected;
    state_->connected_attempt_id.store(0);
    ScriptedHelper helper({});
    // Stage 5 has DNS flushed but no data-plane success, so the tunnel is up without being fully
    // ready.
    helper.hold_at(5);
    auto pipe = serve(helper);
    std::atomic<bool> overtaken = false;
    // The hook runs before the reply goes out, while the connect waits for it. It locks vpn_state
    // here, so a connect that held that lock across the request would block both sides.
    helper.on_status = [&] {
      // The newer attempt is simulated once, even if the status were asked for again.
      if (overtaken.exchange(true)) return;
      // Moves the number past the one the waiting connect knows. In the first case nothing else
      // changes: the state stays Connected under generation 0, and that is why the overtaken
      // connect may succeed.
      state_->connect_attempt_id.fetch_add(1);
      if (c.newer_disconnected) {
        (**state_->vpn_state.lock()).status = VpnStatus::Disconnected;
        state_->connected_attempt_id.store(kNoConnectedAttempt);
      }
    };
    auto result = runtime_.run(connect_vpn(app_, *state_, true, 0, options()));
    EXPECT_TRUE(overtaken.load());
    EXPECT_EQ(result.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error().message(), "VPN connection attempt cancelled");
    }
    EXPECT_EQ(helper.commands(), std::vector<std::string>{"ziti_status"}) << "no attempt of its own";
  }
}

// The state query's failure window: three failed probes within it demote a Connected state;
// probes spread wider never do.
TEST_F(ConnectFlowTest, ThreeFailedProbesWithinTheWindowDemoteSpreadOnesNever) {
  // The test moves the clock by hand, so the window is checked without sleeping. No pipe is served
  // in the first half, which makes each probe fail.
  std::uint64_t clock = 1000;
  TunnelCommandOptions o = options();
  o.unix_now = [&clock] { return clock; };
  auto connected = [&] {
    auto guard = state_->vpn_state.lock();
    (*guard)->status = VpnStatus::Connected;
    (*guard)->error.reset();
  };
  auto status_of = [&] {
    auto value = runtime_.run(get_vpn_state(*state_, o));
    EXPECT_TRUE(value.ok());
    return (*value)["status"].get<std::string>();
  };
  connected();
  // Probes run at 1000, 1021, 1042 and 1063. Three neighbouring failures span 42 seconds, just too
  // wide to count together, so the state stays Connected.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(status_of(), "Connected") << i;
    clock += 21;
  }
  // The clock goes from 1084 to 1184, leaving the earlier failures far behind. Failures at 1184,
  // 1204 and 1224 then span 40 seconds, and the third one demotes.
  clock += 100;
  EXPECT_EQ(status_of(), "Connected");
  clock += 20;
  EXPECT_EQ(status_of(), "Connected");
  clock += 20;
  // Queried directly instead of through status_of, because the error has to come from the same
  // answer as the status.
  auto demoted = runtime_.run(get_vpn_state(*state_, o));
  EXPECT_EQ((*demoted)["status"], "Disconnected");
  EXPECT_TRUE((*demoted)["error"].get<std::string>().starts_with("VPN helper is not ready: "))
      << demoted->dump();

  // A ready helper and the intent "connected" promote the state; its generation is none. Not
  // while a connect attempt is under way: that attempt commits the state itself.
  ScriptedHelper helper({});
  helper.hold_at(6);
  auto pipe = serve(helper);
  ASSERT_TRUE(write_user_intent_file("connected").ok());
  (**state_->vpn_state.lock()).status = VpnStatus::Connecting;
  **state_->active_connection.lock() = state_->connect_attempt_id.load();
  // The helper is ready and the intent is "connected", so the active attempt is the one thing
  // holding back the promotion; clearing it below is enough to let it through.
  EXPECT_EQ(status_of(), "Connecting");
  **state_->active_connection.lock() = std::nullopt;
  EXPECT_EQ(status_of(), "Connected");
  EXPECT_EQ(vpn().tunnel_ip, "100.64.10.1");
  EXPECT_EQ(state_->connected_attempt_id.load(), kNoConnectedAttempt);
}

TEST_F(ConnectFlowTest, AStaleQueuedNetworkHintIsDroppedWithoutPipeTraffic) {
  std::promise<void> release;
  // The pipe handler waits on this future, which keeps the first hint unanswered until the test
  // has queued the second and changed the attempt number.
  auto released = release.get_future().share();
  std::atomic<int> hints{0};
  // A handler of its own replaces the ScriptedHelper here, since the test has to hold back an
  // answer and count the requests.
  FakeHelperPipeServer pipe([&](const std::string& request, std::size_t) {
    if (request.empty()) return PipeReply::close();
    ++hints;
    released.wait();
    return PipeReply::line(R"({"ok":true})");
  });
  auto first = spawn(notify_ziti_network_change(*state_));
  // Waits up to 300 x 5ms = 1.5s for the first hint to reach the pipe; the second has to find it
  // in flight.
  for (int i = 0; i < 300 && hints.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(hints.load(), 1);
  auto second = spawn(notify_ziti_network_change(*state_));
  drain();  // the second hint recorded the generations and waits for the first
  // Makes the numbers recorded by the waiting hint out of date before its turn comes.
  state_->connect_attempt_id.fetch_add(1);
  release.set_value();
  auto first_result = first.get();
  ASSERT_TRUE(first_result.ok()) << first_result.error().message();
  auto second_result = second.get();
  ASSERT_TRUE(second_result.ok());
  // A dropped hint is a success with a null value and not an error, so the caller has nothing to
  // handle.
  EXPECT_TRUE(second_result->is_null());
  EXPECT_EQ(hints.load(), 1);
}

}  // namespace
}  // namespace corvane::client
