/*
 * Pins the wire text of the helper's control pipe: requests are decoded from JSON literals, and
 * replies are encoded and compared byte for byte, so a renamed member, a moved member or a changed
 * null form fails here. The codec functions are called directly, without a pipe or a thread, and
 * the tests share no state, so they can run in any order. The tables of rejected input print the
 * failing entry.
 */
#include <gtest/gtest.h>

#include "control_pipe/protocol.h"

namespace corvane::helper {
namespace {

TEST(Protocol, DecodesTheRequestStrictly) {
  // Members the decoder doesn't know are skipped, both at the top level ("unknown") and inside a
  // host entry ("x"), and a null optional member counts as absent.
  auto full = decode_helper_command(
      R"({"controller_hosts":[{"ip":"10.0.0.1","host":"ctrl.example","x":1}],"cmd":"ziti_start","identity_path":"C:\\a",)"
      R"("zet_bin":null,"warmup_hosts":["a"],"unknown":[{"k":null}]})");
  // Stops the test on failure, because the checks below dereference the result.
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->cmd, "ziti_start");
  EXPECT_EQ(full->identity_path, "C:\\a");
  EXPECT_FALSE(full->zet_bin.has_value());
  EXPECT_EQ(full->controller_hosts->at(0), (ControllerHostOverride{"ctrl.example", "10.0.0.1"}));

  // Each text breaks one rule: a repeated member fails even with equal values, and null, allowed
  // for zet_bin above, is refused for cmd and inside a list.
  for (const char* bad : {R"({"cmd":"status","cmd":"status"})", R"({"cmd":null})", R"({})", "", "   ",
                          R"({"cmd":"stats"} x)", R"({"cmd":1})", R"({"cmd":"a","warmup_hosts":[null]})",
                          R"({"cmd":"a","controller_hosts":[{"host":"h"}]})", R"(["cmd"])",
                          R"({"cmd":"a","identity_path":5})"}) {
    EXPECT_FALSE(decode_helper_command(bad).ok()) << bad;
  }
  // The 128 arrays sit under a member that is otherwise skipped, so the depth limit must cover
  // ignored values too.
  std::string deep = R"({"cmd":"a","x":)" + std::string(128, '[') + std::string(128, ']') + "}";
  EXPECT_FALSE(decode_helper_command(deep).ok());
}

TEST(Protocol, RecordsKeepTheirOrderAndBuiltObjectsAreSorted) {
  SupervisorStatus status;
  status.last_error = "say \"hi\"\n路由";
  status.stdout_tail = {"a\x01"};
  EXPECT_EQ(encode_supervisor_status(status),
            R"({"running":false,"lifecycle_busy":false,"network_enabled":false,"resolver_count":0,)"
            R"("process_cleanup_confirmed":true,"pid":null,"started_at":null,"identity_path":null,)"
            R"("last_error":"say \"hi\"\n路由","restarts":0,"stdout_tail":["a\u0001"],"fully_ready":false,)"
            R"("router_connected":false,"services_count":0,"dns_healthy":null,"dns_ready_flushed":false,)"
            R"("data_plane_healthy":null,"data_plane_successes":0})");
  // The second argument becomes a member name of its own, false here alongside the error text, and
  // sorts in among the status members.
  EXPECT_EQ(
      encode_status_acknowledgement(SupervisorStatus{}, "identity_reset", std::string("stop failed")),
      R"({"data_plane_healthy":null,"data_plane_successes":0,"dns_healthy":null,"dns_ready_flushed":false,)"
      R"("fully_ready":false,"identity_path":null,"identity_reset":false,"last_error":"stop failed",)"
      R"("lifecycle_busy":false,"network_enabled":false,"pid":null,"process_cleanup_confirmed":true,)"
      R"("resolver_count":0,"restarts":0,"router_connected":false,"running":false,"services_count":0,)"
      R"("started_at":null,"stdout_tail":[]})");
  EXPECT_EQ(encode_helper_reply(HelperReply{"idle", 7}), R"({"status":"idle","helper_pid":7})");
  EXPECT_EQ(
      encode_tunnel_stats(TunnelStats{1, 2, {"svc"}, true, false, std::nullopt, false, true}),
      R"({"tx_bytes":1,"rx_bytes":2,"services":["svc"],"router_connected":true,"network_enabled":false,)"
      R"("dns_healthy":null,"dns_ready_flushed":false,"lifecycle_busy":true})");
  EXPECT_EQ(encode_start_failure("x"), R"({"last_error":"x","running":false})");
  EXPECT_EQ(encode_error_reply("x"), R"({"error":"x","ok":false})");
  // An error in place of the encoded reply still yields a shutdown reply, without helper_pid.
  EXPECT_EQ(shutdown_reply_text(Error("cannot serialise")), R"({"status":"shutdown"})");
}

TEST(Protocol, ControllerHostsAndShutdownAcknowledgements) {
  struct Case {
    ControllerHostOverride entry;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{{{"ctrl.example", "10.0.0.1"}, true},
                                         {{"ctrl.example", "0.0.0.0"}, true},
                                         {{"ctrl.example", "10.0.0.01"}, false},
                                         {{"ctrl.example", "10.0.1"}, false},
                                         {{"ctrl.example", "10.0.0.1.5"}, false},
                                         {{"ctrl.example", "256.0.0.1"}, false},
                                         {{"ctrl.example", "::1"}, false},
                                         {{"ctrl.example", ""}, false},
                                         {{"ctrl.example", " 10.0.0.1"}, false},
                                         {{std::string(254, 'a'), "10.0.0.1"}, false}}) {
    EXPECT_EQ(is_valid_controller_host(c.entry), c.valid) << c.entry.host.size() << " " << c.entry.ip;
  }
  EXPECT_TRUE(is_shutdown_acknowledgement(R"({"status":"shutdown","helper_pid":1})"));
  EXPECT_FALSE(is_shutdown_acknowledgement(R"({"status":"idle"})"));
  EXPECT_FALSE(is_shutdown_acknowledgement("shutdown"));
}

}  // namespace
}  // namespace corvane::helper
