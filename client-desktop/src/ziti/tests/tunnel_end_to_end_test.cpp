// Connect and disconnect end to end: the real helper program installed as the service (through
// the fake elevation), the fake tunnel program (enrolment beside the client, the tunnel under the
// helper), and the fake provisioning API.
//
// Full readiness needs the tunnel's DNS server on 100.64.10.2, which the machine's own network
// must not see: the launcher test runs the in-namespace test again in a user and network
// namespace of its own whose interface holds the tunnel range (like the helper program's tests).
//
// Linux only. Under wine a Windows test program can neither make that namespace nor start a host
// program such as unshare (it gets no process handle), so nothing on the machine holds
// 100.64.10.2; and wine's system resolver is the host's, which knows nothing of the helper's
// name-resolution rule, so the connect's last milestone (system DNS ready) cannot be reached.
// The same path through the real helper, as a service of wine's service manager, is
// helper_client_tests' HelperServiceRunTest: the install, the control pipe, the supervised tunnel
// program, the name-resolution rule and the stop.
#ifndef _WIN32
#include <gtest/gtest.h>

#include "app_config/runtime_config.h"
#include "helper_client/client_state_helpers.h"
#include "helper_client/ensure_helper_running.h"
#include "helper_client/helper_pipe_client.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/testing/program_run.h"
#include "provisioning/session_metadata.h"
#include "ziti_test_support.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInNamespaceMarker = "CORVANE_ZITI_E2E_NAMESPACE";

std::string find_ip_tool() {
  for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (platform::path_exists(ip)) return ip;
  }
  return {};
}

TEST(TunnelEndToEnd, ConnectAndDisconnectThroughTheRealHelper) {
  const std::string ip = find_ip_tool();
  if (ip.empty() || !platform::path_exists("/usr/bin/unshare")) GTEST_SKIP() << "unshare or ip is missing";
  auto self = platform::current_executable_path();
  ASSERT_TRUE(self.ok());
  platform::testing::ScopedEnv env;
  env.set(kInNamespaceMarker, "1");
  const std::string setup = ip + " link set lo up && { " + ip + " link add d0 type dummy 2>/dev/null || " +
                            ip + " link add d0 type bridge; } && " + ip + " link set d0 up && " + ip +
                            " addr add 100.64.10.1/24 dev d0 && " + ip + " addr add 100.64.10.2/24 dev d0";
  auto probe = platform::testing::run_program("/usr/bin/unshare", {"-rn", "/bin/sh", "-c", setup}, {}, 10s);
  if (probe.exit_code != 0)
    GTEST_SKIP() << "a network namespace of the test's own is unavailable: " << probe.err;
  auto run = platform::testing::run_program("/usr/bin/unshare",
                                            {"-rn", "/bin/sh", "-c", setup + " && exec \"$@\" 2>&1", "sh",
                                             self->string(), "--gtest_filter=TunnelInNamespace.*"},
                                            {}, 180s);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

class TunnelInNamespace : public testing::ZitiFixture {
 protected:
  void SetUp() override {
    if (!std::getenv(kInNamespaceMarker)) GTEST_SKIP() << "runs inside the launcher's namespace";
    // The shipped component set beside the client, and the system tools the install runs.
    ASSERT_TRUE(std::filesystem::copy_file(CORVANE_HELPER_PATH, app_dir_ / std::string(kHelperExeName)));
    ASSERT_TRUE(platform::write_file(app_dir_ / std::string(kWintunName), "wintun").ok());
    ASSERT_TRUE(tools_->script_elevated_install().ok());
  }
};

TEST_F(TunnelInNamespace, ConnectCommitsConnectedAndDisconnectStopsTheTunnel) {
  const std::string domain = default_managed_domain();
  const std::string host = "app." + domain;
  **state_->settings->lock() = AppSettings{api_->base_url() + "/", domain};
  api_->set_services(R"([{"id":"1","name":"app","intercept_host":")" + host + R"(","authorized":true}])");

  // The helper is installed first, so that the installed tunnel program can be scripted.
  ASSERT_TRUE(runtime_.run(ensure_helper_running(*state_)).ok());
  auto tunnel = testkit::FakeTunnel::install(installed_components_dir());
  ASSERT_TRUE(tunnel.ok());
  testkit::FakeTunnelScript script;
  script.event_status = R"({"Op":"status","Status":{"Identities":[{"Active":true,"Loaded":true,"Services":[)"
                        R"({"Name":"app","Addresses":[{"IsHost":true,"HostName":")" +
                        host + R"("}]}]}]}})";
  script.dns_listen = "100.64.10.2:53";
  script.dns_answers = {{host, "100.64.10.7"}};
  ASSERT_TRUE(tunnel->script(script).ok());

  ConnectFlowOptions flow = quick_flow();
  flow.timings.stall_budget = 60s;
  flow.timings.overall_budget = 120s;
  flow.timings.readiness_poll = 50ms;
  TunnelCommandOptions options;
  options.flow = flow;
  auto connected = runtime_.run(connect_vpn(app_, *state_, true, 0, options));
  ASSERT_TRUE(connected.ok()) << connected.error().message();

  // Milestones rise, start at the acknowledgement's stage and end at full readiness.
  std::vector<std::string> milestones;
  for (const auto& payload : events_named("vpn://connect-progress")) {
    milestones.push_back(Json::parse(payload)["milestone"].get<std::string>());
  }
  ASSERT_FALSE(milestones.empty());
  EXPECT_EQ(milestones.back(), "system-dns-ready");
  const std::vector<std::string> order = {"process-running", "resolver-installed", "tunnel-dns-healthy",
                                          "system-dns-ready"};
  std::size_t at = 0;
  for (const auto& name : milestones) {
    auto found = std::find(order.begin() + at, order.end(), name);
    ASSERT_NE(found, order.end()) << name << " out of order";
    at = static_cast<std::size_t>(found - order.begin()) + 1;
  }
  EXPECT_EQ(read_user_intent_file().value(), "connected");
  EXPECT_EQ((**state_->vpn_state.lock()).status, VpnStatus::Connected);
  // The tunnel loaded the runtime identity, through the helper's private copy of it.
  auto runs = tunnel->runs().value();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back().identity, platform::read_file_bounded(*runtime_identity_path(), 1 << 20).value());

  // Disconnect: the intent first, Disconnected once the helper confirmed the stop.
  auto disconnected = runtime_.run(disconnect_vpn(app_, *state_, 0));
  ASSERT_TRUE(disconnected.ok()) << disconnected.error().message();
  EXPECT_EQ(read_user_intent_file().value(), "disconnected");
  auto states = events_named("vpn://state");
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(Json::parse(states[states.size() - 2])["status"], "Connecting");
  EXPECT_EQ(Json::parse(states.back())["status"], "Disconnected");
  auto status = runtime_.run(helper_ipc_request("ziti_status"));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(Json::parse(*status)["running"], false) << *status;
}

}  // namespace
}  // namespace corvane::client
#endif  // _WIN32
