// The pure pieces of the connect flow: stage mapping and texts, markers, host tests, the warm-up
// host list in the helper's form, and the classifiers of identity and verification failures.
#include <gtest/gtest.h>

#include "helper_client/helper_requests.h"
#include "shell/bridge_protocol.h"
#include "shell/testing/recording_app.h"
#include "ziti/connect_helpers.h"
#include "ziti/identity_preparation.h"
#include "ziti/warmup_hosts.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;

// Sets the fields that decide the stage of a running tunnel. lifecycle_busy and last_error keep
// their defaults, and a test that needs them sets them afterwards.
HelperStatusView running(bool enabled, std::uint64_t resolvers, bool flushed, std::optional<bool> plane,
                         std::uint64_t successes) {
  HelperStatusView s;
  s.running = true;
  s.network_enabled = enabled;
  s.resolver_count = resolvers;
  s.dns_ready_flushed = flushed;
  s.data_plane_healthy = plane;
  s.data_plane_successes = successes;
  return s;
}

// Checks two readings of one status: the stage, which follows the readiness fields, and the
// message, which can be overridden. A busy helper is still at stage 2 but its message speaks of
// the operation, and last_error replaces the standard text both when stopped and at stage 6.
TEST(ConnectHelpers, StagesAndStatusMessages) {
  HelperStatusView stopped;
  struct Case {
    HelperStatusView status;
    ConnectStage stage;
    std::string message;
  };
  HelperStatusView stopped_with_error = stopped;
  stopped_with_error.last_error = "boom";
  HelperStatusView busy = running(true, 1, false, std::nullopt, 0);
  busy.lifecycle_busy = true;
  HelperStatusView ready_with_error = running(true, 1, true, true, 2);
  ready_with_error.last_error = "router lost";
  // The rows advance one condition at a time. Network and resolver are both needed for 2, and the
  // flush lifts it to 5. Stage 6 needs a healthy data plane together with successes: healthy false
  // with 3 successes and healthy true with 0 both stay at 5.
  const Case cases[] = {
      {stopped, 0, "Ziti tunnel is not running"},
      {stopped_with_error, 0, "boom"},
      {busy, 2, "Ziti helper lifecycle operation is still in progress"},
      {running(false, 1, false, std::nullopt, 0), 1,
       "Ziti tunnel is running but managed networking is disabled"},
      {running(true, 0, false, std::nullopt, 0), 1,
       "Ziti tunnel is running but no managed DNS resolver is installed"},
      {running(true, 1, false, std::nullopt, 0), 2, "Windows 正在验证并修复私网 DNS，请稍候"},
      {running(true, 1, true, std::nullopt, 0), 5, "正在验证 Ziti 原生连接状态，请稍候"},
      {running(true, 1, true, false, 3), 5, "正在验证 Ziti 原生连接状态，请稍候"},
      {running(true, 1, true, true, 0), 5, "正在验证 Ziti 原生连接状态，请稍候"},
      {running(true, 1, true, true, 2), 6, "集团私网链路尚未完全就绪"},
      {ready_with_error, 6, "router lost"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connect_stage_from_status(c.status), c.stage) << c.message;
    EXPECT_EQ(helper_status_message(c.status), c.message);
  }
}

TEST(ConnectHelpers, LabelsTimeoutTextAndProgressPayload) {
  // The functions take the current time as an argument, so offsets from one start point give exact
  // figures without waiting.
  const auto start = std::chrono::steady_clock::now();
  ConnectProgress progress;
  progress.stage = 3;
  progress.started_at = start;
  progress.stage_entered_at = start + 28s;
  // The stage was entered at 28s, so at 40s it has stalled for 40 - 28 = 12s while the total
  // counts from the start.
  EXPECT_EQ(connect_stage_label(HelperStatusView{}, progress, start + 40s),
            "Ziti tunnel is not running；已完成「安全网络已连接」，正在加载可用应用 已停滞 12s（总计 40s）");
  // Stage 0 has no completed milestone to name, so the text says that the process is not confirmed
  // yet.
  progress.stage = 0;
  EXPECT_EQ(connect_stage_label(HelperStatusView{}, progress, start + 40s),
            "Ziti tunnel is not running；尚未确认隧道进程，正在确认隧道进程 已停滞 12s（总计 40s）");
  HelperStatusView busy = running(true, 1, false, std::nullopt, 0);
  busy.lifecycle_busy = true;
  EXPECT_EQ(connect_timeout_message(busy, 90),
            "Ziti helper lifecycle operation is still in progress (readiness timeout: 90s)");

  // A time before the start gives 0 elapsed seconds instead of a negative number, and stage 0 has
  // a null milestone.
  EXPECT_EQ(to_compact_json(connect_progress_payload(progress, start - 1s)),
            R"({"elapsedSecs":0,"milestone":null,"stallBudgetSecs":75})");
  progress.stage = 6;
  shell::testing::RecordingApp app;
  // 7500ms is cut to 7 whole seconds, not rounded to 8.
  emit_connect_progress(app, progress, start + 7500ms);
  ASSERT_EQ(app.delivered().size(), 1u);
  EXPECT_EQ(app.delivered()[0],
            shell::event_message("vpn://connect-progress",
                                 Json::parse(R"({"elapsedSecs":7,"milestone":"system-dns-ready",
                                                                     "stallBudgetSecs":75})")));
}

// The markers are prefixes that carry a decision inside the error text. A cancellation is left
// unmarked so that its text can still be compared exactly, and a text that already has the warm
// marker does not get a second one.
TEST(ConnectHelpers, MarkersAreAddedOnceAndStrippedOnce) {
  const std::string warm(kWarmConnectRetryMarker);
  const std::string no_rollback(kNoTunnelRollbackMarker);
  EXPECT_EQ(mark_warm_connect_retry("VPN connection attempt cancelled"), "VPN connection attempt cancelled");
  EXPECT_EQ(mark_no_tunnel_rollback("VPN connection attempt cancelled"), "VPN connection attempt cancelled");
  EXPECT_EQ(mark_warm_connect_retry(warm + "x"), warm + "x");
  EXPECT_EQ(mark_no_tunnel_rollback("x"), no_rollback + "x");

  // One leading marker is removed per call, so the inner one stays in the message. The warm marker
  // alone already turns rollback off.
  auto w = strip_connect_error_markers(warm + no_rollback + "x");
  EXPECT_EQ(w.message, no_rollback + "x");
  EXPECT_TRUE(w.warm_retry);
  EXPECT_FALSE(w.rollback);
  // A marker with no text after it leaves an empty message and still counts.
  auto n = strip_connect_error_markers(no_rollback);
  EXPECT_EQ(n.message, "");
  EXPECT_FALSE(n.warm_retry);
  EXPECT_FALSE(n.rollback);
  auto plain = strip_connect_error_markers("Failed to start Ziti tunnel: x");
  EXPECT_EQ(plain.message, "Failed to start Ziti tunnel: x");
  // Rollback is the default for an unmarked error; keeping the tunnel has to be asked for by a
  // marker.
  EXPECT_TRUE(plain.rollback);
}

TEST(ConnectHelpers, HostsFromUrlsAndDomainMatches) {
  // Credentials, port, path, query and fragment are cut away and the rest is lower-cased. The
  // scheme may be missing, but an IPv6 literal or an empty host gives no value.
  EXPECT_EQ(host_from_url("https://user:pw@Apps.Corp.Example:8443/path?q=1#f"), "apps.corp.example");
  EXPECT_EQ(host_from_url("wiki.corp.example/start"), "wiki.corp.example");
  EXPECT_EQ(host_from_url(""), std::nullopt);
  EXPECT_EQ(host_from_url("https://[::1]:443/"), std::nullopt);
  EXPECT_EQ(host_from_url("https:///x"), std::nullopt);

  // Outer spaces, letter case and a final dot do not matter on the host side, and the domain
  // itself counts as a match.
  EXPECT_TRUE(host_matches_domain(" APP.Corp.Example. ", "corp.example"));
  EXPECT_TRUE(host_matches_domain("corp.example", "corp.example."));
  // The suffix has to begin at a label boundary: "evilcorp.example" ends in the same letters but
  // has no dot before them. An underscore disqualifies the host even inside the domain.
  EXPECT_FALSE(host_matches_domain("evilcorp.example", "corp.example"));
  EXPECT_FALSE(host_matches_domain("my_app.corp.example", "corp.example"));
  // An empty domain matches nothing, not even an empty host; otherwise a missing setting would
  // admit arbitrary hosts.
  EXPECT_FALSE(host_matches_domain("", ""));
  EXPECT_FALSE(host_matches_domain("app.corp.example", ""));
}

ZitiServiceEntry entry(std::optional<std::string> intercept, std::optional<std::string> action,
                       bool authorized = true) {
  ZitiServiceEntry e;
  e.intercept_host = std::move(intercept);
  e.action_url = std::move(action);
  e.authorized = authorized;
  return e;
}

TEST(WarmupHosts, InDomainHostsInTheHelpersForm) {
  // The first entry names wiki twice and yields it once. The unauthorised entry is dropped, as are
  // the wildcard, the foreign host, the label with outer hyphens and the one with an empty label.
  // A bad intercept host does not spoil its entry: "-bad-" goes, while corp.example from the same
  // entry's action stays.
  const std::vector<ZitiServiceEntry> entries = {
      entry("wiki.corp.example", "https://WIKI.corp.example/home"),
      entry(" Mail.Corp.Example. ", std::nullopt),
      entry("secret.corp.example", std::nullopt, false),
      entry("*.corp.example", "https://other.example/"),
      entry("-bad-.corp.example", "https://corp.example"),
      entry("evilcorp.example", "https://a..corp.example/"),
  };
  // The domain may come with spaces and a leading dot; both are removed before matching.
  EXPECT_EQ(collect_warmup_hosts(entries, "  .corp.example "),
            (std::vector<std::string>{"corp.example", "mail.corp.example", "wiki.corp.example"}));
  EXPECT_TRUE(collect_warmup_hosts(entries, "").empty());

  std::vector<ZitiServiceEntry> many;
  // Names run from s100 to s169, with three digits throughout so that text order equals number
  // order. The limit of 64 then keeps s100 to s163.
  for (int i = 0; i < 70; ++i)
    many.push_back(entry("s" + std::to_string(100 + i) + ".corp.example", std::nullopt));
  auto capped = collect_warmup_hosts(many, "corp.example");
  ASSERT_EQ(capped.size(), 64u);
  EXPECT_EQ(capped.front(), "s100.corp.example");
  EXPECT_EQ(capped.back(), "s163.corp.example");
}

TEST(IdentityPreparationRules, WhichFailuresMeanWhat) {
  // A match here leads to a reset and a new enrolment, so the rule accepts failures of the
  // identity's content or decryption, also behind a context prefix such as "read identity: ". A
  // denied open, a missing folder or a timeout says nothing about the content and must not discard
  // the identity.
  EXPECT_TRUE(is_unusable_identity_error("DPAPI unprotect failed: bad key (os error 1)"));
  EXPECT_TRUE(is_unusable_identity_error("enrolled identity JSON must be an object"));
  EXPECT_TRUE(is_unusable_identity_error("read identity: private file is empty"));
  EXPECT_TRUE(is_unusable_identity_error("validate legacy identity: enrolled identity is not valid JSON"));
  EXPECT_FALSE(
      is_unusable_identity_error("read identity: open private file: permission denied (os error 5)"));
  EXPECT_FALSE(is_unusable_identity_error("data folder unavailable"));
  EXPECT_FALSE(is_unusable_identity_error("Local Ziti identity read timed out after 4000ms"));

  // The code counts where the HTTP status stands, directly after "verify failed: ". A 401 that is
  // a port number or part of a response body does not end the session.
  EXPECT_TRUE(is_verify_unauthorized("verify failed: 401 Unauthorized invalid token"));
  EXPECT_FALSE(is_verify_unauthorized("verify identity request failed: connect to 10.0.0.1:401 refused"));
  EXPECT_FALSE(is_verify_unauthorized("verify failed: 500 Internal Server Error request 401 failed"));
  EXPECT_TRUE(is_verify_forbidden("verify failed: 403 Forbidden"));
  EXPECT_FALSE(is_verify_forbidden("verify failed: 404 Not Found device 403"));
}

}  // namespace
}  // namespace corvane::client

namespace corvane::client {
namespace {

// A session is current when the tunnel is connected, the generation matches and the held token
// equals the given one. The steps below add the conditions one by one and then break them singly.
TEST(ConnectHelpers, SessionGuardAndReenrolEvent) {
  auto state = make_app_state(OAuthConfig{}, make_token_cell(), make_token_cell(),
                              make_settings_cell(AppSettings{}), nullptr, nullptr);
  state->auth_generation.store(4);
  EXPECT_FALSE(session_still_current(*state, 4, "t1")) << "not connected, no token";
  {
    // Scoped so that the lock is released before session_still_current looks at the same state.
    auto guard = state->vpn_state.lock();
    (*guard)->status = VpnStatus::Connected;
    (*guard)->tunnel_ip = "100.64.10.1";
    (*guard)->connected_since = "2026-01-01T00:00:00+00:00";
    (*guard)->device_id = "dev-1";
  }
  EXPECT_FALSE(session_still_current(*state, 4, "t1")) << "no token held (after a logout)";
  **state->access_token_cell->lock() = TokenRecord{"t1", 0};
  EXPECT_TRUE(session_still_current(*state, 4, "t1"));
  EXPECT_FALSE(session_still_current(*state, 5, "t1")) << "another sign-in";
  EXPECT_FALSE(session_still_current(*state, 4, "t2"));
  // An empty token does not match, so a caller without a token is not taken for the signed-in
  // session.
  EXPECT_FALSE(session_still_current(*state, 4, ""));

  // A new state starts with attempt number 0. Moving it to 1 is enough to make the older attempt
  // report its cancellation.
  ASSERT_TRUE(ensure_connect_attempt_current(*state, 0).ok());
  state->connect_attempt_id.store(1);
  EXPECT_EQ(ensure_connect_attempt_current(*state, 0).error().message(), "VPN connection attempt cancelled");

  shell::testing::RecordingApp app;
  emit_reenroll_required(app, *state);
  // The expected state is a default one plus the device id: status, tunnel address and connection
  // time are cleared, while the id stays to identify the device that has to enrol again.
  VpnState expected;
  expected.device_id = "dev-1";
  EXPECT_EQ(**state->vpn_state.lock(), expected);
  // The order matters as well: listeners receive the disconnected state before the request to
  // enrol again.
  EXPECT_EQ(app.delivered(),
            (std::vector<std::string>{shell::event_message("vpn://state", vpn_state_to_json(expected)),
                                      shell::event_message("ziti://reenroll-required", Json::object())}));
}

}  // namespace
}  // namespace corvane::client
