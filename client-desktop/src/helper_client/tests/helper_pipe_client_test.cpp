// The pipe client against a scriptable fake helper: bounds, limits, retries and the request bytes.
#include <gtest/gtest.h>

#include "control_pipe/protocol.h"
#include "fake_helper_pipe_server.h"
#include "helper_client/helper_components.h"
#include "helper_client/helper_pipe_client.h"
#include "helper_client/helper_requests.h"
#include "helper_client_test_support.h"
#include "platform/process.h"
#ifndef _WIN32
#include "platform/testing/foreign_pipe_server.h"
#endif
#include "platform/testing/scoped_object_namespace.h"
#include "platform/testing/temp_folder.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeHelperPipeServer;
using testing::FakeReply;
using Clock = std::chrono::steady_clock;

// Drives the pipe client against an in-process fake server and checks the requests it sends, the
// replies it accepts and the error texts it returns. A server's handler receives the request text
// and a connection index and chooses the reply, so each case scripts its own failure. The error
// text carries control onwards: the classifiers read it to tell whether a request may be resent,
// or whether a status query may settle what happened. The server has to exist before the request
// runs, except where its absence is the point. Short timings keep the waits small enough to
// measure.
class HelperPipeClientTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the namespace and the timings are
  // in place before the runtime starts and outlast it.
  platform::testing::ScopedObjectNamespace namespace_;
  ScopedHelperClientTimings timings_{testing::short_timings()};
  testing::TestRuntime runtime_;
};

TEST_F(HelperPipeClientTest, WithoutAHelperTheConnectFailsAfterItsWindowAndIsNotRetried) {
  const auto start = Clock::now();
  auto reply = runtime_.run(helper_ipc_request("ziti_status"));
  const auto spent = Clock::now() - start;
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message().rfind("Failed to connect to helper pipe (timeout): ", 0), 0u)
      << reply.error().message();
  // Code 2 means "not found" on Windows and on POSIX systems alike, so one check serves both.
  EXPECT_NE(reply.error().message().find("(os error 2)"), std::string::npos);
  EXPECT_GE(spent, 300ms);
  // A second attempt would wait through another 300ms window and bring the total to at least
  // 600ms, so staying below that proves there was one attempt.
  EXPECT_LT(spent, 600ms) << "a connect failure is not retried";
  EXPECT_FALSE(is_transient_helper_ipc_error(reply.error().message()));
  // Nothing was sent, so the outcome is certain: there is no lost reply to recover by asking for
  // the status.
  EXPECT_FALSE(is_uncertain_helper_ipc_error(reply.error().message()));
}

TEST_F(HelperPipeClientTest, ASilentHelperGivesBothTimeOutsAfterOneIdempotentRetry) {
  HelperClientTimings shorter = testing::short_timings();
  shorter.idempotent_limit = 150ms;
  shorter.idempotent_retry_delay = 120ms;
  // These timings replace the fixture's for the rest of this test.
  ScopedHelperClientTimings timings(shorter);
  FakeHelperPipeServer server([](const std::string&, std::size_t) { return FakeReply::silent(); });
  const auto start = Clock::now();
  auto reply = runtime_.run(helper_ipc_request("ziti_status"));
  const auto spent = Clock::now() - start;
  ASSERT_FALSE(reply.ok());
  // The operation limit starts before the reply deadline, so it is the one that ends each attempt.
  EXPECT_EQ(reply.error().message(),
            "helper ziti_status IPC failed (IPC ziti_status operation timed out after 150ms); idempotent "
            "retry failed: "
            "IPC ziti_status operation timed out after 150ms");
  // Exactly one retry, on a connection of its own, after the retry delay.
  EXPECT_EQ(server.requests_when(2), std::vector<std::string>(2, "{\"cmd\":\"ziti_status\"}\n"));
  EXPECT_EQ(server.connections(), 2u);
  // Two operation limits and the delay between them add up to at least 420ms.
  EXPECT_GE(spent, 150ms + 120ms + 150ms);
  // The added prefix does not hide the class: the classifier finds its phrase inside a longer
  // message.
  EXPECT_TRUE(
      is_uncertain_helper_ipc_error("Unable to query helper ziti status: " + reply.error().message()));
}

TEST_F(HelperPipeClientTest, NonIdempotentCommandsAreNeverResent) {
  FakeHelperPipeServer server([](const std::string&, std::size_t) { return FakeReply::close(); });
  auto stop = runtime_.run(helper_ipc_request("ziti_stop"));
  EXPECT_EQ(stop.error().message(), "Helper closed ziti_stop IPC before sending a response");
  // The closed connection leaves it unknown whether the stop was carried out, so the command goes
  // out once and the error is returned without the retry wording.
  EXPECT_EQ(server.requests().size(), 1u);
  auto status = runtime_.run(helper_ipc_request("status"));
  EXPECT_EQ(status.error().message(),
            "helper status IPC failed (Helper closed status IPC before sending a response); idempotent retry "
            "failed: "
            "Helper closed status IPC before sending a response");
  // The server's list is cumulative: one ziti_stop from above plus two status requests, the first
  // and its retry.
  EXPECT_EQ(server.requests_when(3).size(), 3u);
}

TEST_F(HelperPipeClientTest, ReplyLinesUpToTheLimitPassAndLongerOnesFail) {
  struct Case {
    std::string bytes;
    std::string expected;  // reply, or "!" + error
  };
  const std::string limit_line(524288, 'a');
  // The limit counts the line without its line feed, so 524288 bytes pass and one more fails. An
  // overlong line fails on size even if no line feed ever comes. A single carriage return before
  // the line feed is stripped, so "{}\r\r\n" keeps one. Only the first line is returned, and bytes
  // that end without a line feed are an incomplete response.
  const std::vector<Case> cases = {
      {limit_line + "\n", limit_line},
      {limit_line + "a\n", "!IPC stats response exceeds 524288 bytes"},
      {std::string(600000, 'b'), "!IPC stats response exceeds 524288 bytes"},
      {"{}\r\r\n", "{}\r"},
      {"{\"a\":1}\n{\"b\":2}\n", "{\"a\":1}"},
      {"abc", "!Helper closed stats IPC with an incomplete response"},
      {"\xff\xfe\n", "!IPC stats response is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Each case gets its own server. The handler holds c by reference, which works because the
    // server is destroyed before the loop moves on.
    FakeHelperPipeServer server([&](const std::string&, std::size_t) { return FakeReply::raw(c.bytes); });
    auto reply = runtime_.run(helper_ipc_request("stats"));
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(reply.ok()) << c.expected;
      // The text is searched for, not compared whole, because stats is idempotent: a retried
      // failure arrives wrapped in the retry wording.
      EXPECT_NE(reply.error().message().find(c.expected.substr(1)), std::string::npos)
          << reply.error().message();
    } else {
      ASSERT_TRUE(reply.ok()) << reply.error().message();
      EXPECT_EQ(*reply, c.expected);
    }
  }
}

TEST_F(HelperPipeClientTest, ARequestOverItsLimitIsNeverSent) {
  FakeHelperPipeServer server([](const std::string&, std::size_t) { return FakeReply::line("{}"); });
  // {"cmd":"x","p":"..."} plus the newline: 19 bytes around the padding.
  auto request = [](std::size_t padding) {
    Json r = Json::object();
    r["cmd"] = "x";
    r["p"] = std::string(padding, 'p');
    return r;
  };
  // The limit includes the line feed: 65517 bytes of padding plus 19 make exactly 65536, which is
  // accepted.
  EXPECT_EQ(helper_request_bytes(request(65536 - 19)).size(), 65536u);
  EXPECT_TRUE(runtime_.run(helper_pipe_exchange(1s, request(65536 - 19), "x")).ok());
  // One more byte of padding makes 65537. The size is checked before sending, so the server's
  // count below stays at one.
  EXPECT_EQ(runtime_.run(helper_pipe_exchange(1s, request(65536 - 18), "x")).error().message(),
            "IPC x request exceeds 65536 bytes");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HelperPipeClientTest, TheStartRequestIsSortedKeyJsonWithALineFeed) {
  FakeHelperPipeServer server([](const std::string&, std::size_t) {
    return FakeReply::line(R"({"running":true,"identity_path":"C:\\id.json"})");
  });
  TunnelStartInputs inputs;
  inputs.zet_bin = "C:\\ProgramData\\corvane-vpn\\bin\\ziti-edge-tunnel.exe";
  inputs.identity_path = "C:\\Users\\李\\id.json";
  inputs.dns_ip_range = "100.64.10.1/24";
  inputs.dns_resolver_domains = {"corp.example"};
  // A list that is set but empty is sent as []. Left unset, the key is omitted, as the request in
  // the next test shows.
  inputs.controller_hosts = std::vector<helper::ControllerHostOverride>{};
  ASSERT_TRUE(runtime_.run(start_tunnel_via_helper(inputs)).ok());
  EXPECT_EQ(
      server.requests(),
      std::vector<std::string>{
          "{\"cmd\":\"ziti_start\",\"controller_hosts\":[],\"dns_ip_range\":\"100.64.10.1/24\","
          "\"dns_resolver_domains\":[\"corp.example\"],\"identity_path\":\"C:\\\\Users\\\\李\\\\id.json\","
          "\"zet_bin\":\"C:\\\\ProgramData\\\\corvane-vpn\\\\bin\\\\ziti-edge-tunnel.exe\"}\n"});
}

TEST_F(HelperPipeClientTest, ALostStartAcknowledgementIsRecoveredFromAMatchingStatus) {
  const std::string identity = "C:\\Users\\u\\id.json";
  const std::string other = R"({"running":true,"identity_path":"C:\\Users\\v\\id.json"})";
  const std::string matching = R"({"running":true,"identity_path":"C:\\Users\\u\\id.json","pid":7})";
  // Connections count from 0. Number 0 carries the start and is closed without a reply, number 1
  // gets a running status for another identity, and number 2 gets the matching one. A running
  // tunnel alone is therefore not taken as proof that this start worked.
  FakeHelperPipeServer server([&](const std::string& request, std::size_t connection) {
    if (request.find("ziti_start") != std::string::npos) return FakeReply::close();
    return FakeReply::line(connection < 2 ? other : matching);
  });
  TunnelStartInputs inputs{.zet_bin = "zet", .identity_path = identity};
  auto reply = runtime_.run(start_tunnel_via_helper(inputs));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  // The caller receives the status line that proved the start, in place of the lost
  // acknowledgement.
  EXPECT_EQ(*reply, matching);
  const auto requests = server.requests_when(3);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(
      requests[0],
      "{\"cmd\":\"ziti_start\",\"identity_path\":\"C:\\\\Users\\\\u\\\\id.json\",\"zet_bin\":\"zet\"}\n");
  EXPECT_EQ(requests[1], "{\"cmd\":\"ziti_status\"}\n");
}

TEST_F(HelperPipeClientTest, AnUnprovedStartEndsWithTheWarmRetryMarkerAndACertainFailureIsNotPolled) {
  // The start is never acknowledged and no status ever shows a running tunnel, so polling has to
  // give up by itself.
  FakeHelperPipeServer server([](const std::string& request, std::size_t) {
    if (request.find("ziti_start") != std::string::npos) return FakeReply::close();
    return FakeReply::line(R"({"running":false})");
  });
  auto reply = runtime_.run(start_tunnel_via_helper({.zet_bin = "zet", .identity_path = "id"}));
  EXPECT_EQ(reply.error().message(),
            "__CORVANE_WARM_CONNECT_RETRY__:Failed to confirm Ziti tunnel start after an uncertain helper "
            "acknowledgement: Helper closed ziti_start IPC before sending a response");
  // More than three requests means the start was followed by at least three status queries before
  // the client gave up.
  EXPECT_GT(server.requests().size(), 3u);
}

TEST_F(HelperPipeClientTest, StopAndPauseAreConfirmedOnlyByAProvingStatus) {
  FakeHelperPipeServer server([](const std::string&, std::size_t) {
    return FakeReply::line(
        R"({"running":false,"pid":null,"lifecycle_busy":false,"network_enabled":false,"resolver_count":0,"process_cleanup_confirmed":true})");
  });
  // A write timeout leaves open whether the helper got the command, so the status is asked; this
  // reply holds the facts that prove the stop.
  EXPECT_TRUE(runtime_.run(confirm_stop_after_uncertain_error("IPC write timeout")));
  EXPECT_TRUE(
      runtime_.run(confirm_pause_after_uncertain_error("IPC ziti_pause response timed out after 1ms")));
  const auto before = server.requests().size();
  // The same server would still confirm the stop, so false here comes from the error's class and
  // not from the reply.
  EXPECT_FALSE(runtime_.run(confirm_stop_after_uncertain_error("Failed to connect to helper pipe: x")));
  EXPECT_EQ(server.requests().size(), before) << "a certain failure asks nothing";
}

// Before a request (which may carry a token or a path) is sent, the pipe's server must be the
// installed helper: another account that took the name first is sent nothing, and so is a process
// of the system account that runs another program.
TEST_F(HelperPipeClientTest, APipeServerThatIsNotTheInstalledHelperIsSentNothing) {
#ifndef _WIN32  // the other account's server runs in a forked child that changes its account
  constexpr std::uint32_t kOtherUser = 65534;
  {
    platform::testing::ForeignPipeServer squatter(std::string(helper::kControlPipeName), kOtherUser,
                                                  "{\"status\":\"idle\",\"helper_pid\":1}\n");
    ASSERT_TRUE(squatter.ready());
    auto reply = runtime_.run(helper_ipc_request("status"));
    ASSERT_FALSE(reply.ok());
    // The comparison stops before the account name, which differs between machines.
    EXPECT_EQ(reply.error().message().rfind("Failed to connect to helper pipe: the pipe is not served by the "
                                            "installed helper: process " +
                                                std::to_string(squatter.pid()) + " of account ",
                                            0),
              0u)
        << reply.error().message();
    EXPECT_FALSE(is_transient_helper_ipc_error(reply.error().message()));
    EXPECT_EQ(squatter.stop(), "");
  }
#endif
  {
    FakeHelperPipeServer server([](const std::string&, std::size_t) { return FakeReply::line("{}"); });
    platform::testing::TempFolder folder;
    ASSERT_TRUE(platform::write_file(folder / "corvane-vpn-helper.exe", "another program"));
    // The fake server runs inside this test process, whose executable is not this file, so the
    // image check must fail.
    set_helper_server_image_for_testing(folder / "corvane-vpn-helper.exe");
    auto reply = runtime_.run(helper_ipc_request("status"));
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().message().find(" runs " + platform::current_executable_path().value().string()),
              std::string::npos)
        << reply.error().message();
    // Either outcome passes: no request recorded at all, or a connection recorded with no bytes.
    for (const auto& request : server.requests()) EXPECT_EQ(request, "") << "nothing was sent";
  }
}

}  // namespace
}  // namespace corvane::client
