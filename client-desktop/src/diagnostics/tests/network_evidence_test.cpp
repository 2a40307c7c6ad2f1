// The network probes and the shared evidence collection with its gate, cache and budget.
#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "app/app_state.h"
#include "diagnostics/network_evidence.h"
#include "diagnostics/network_probes.h"
#include "diagnostics/probe_runner.h"
#include "diagnostics_test_support.h"
#include "fake_helper_pipe_server.h"
#include "helper_client/helper_client_timings.h"
#include "platform/testing/eventually.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using testkit::FakeToolAnswer;
using testkit::FakeToolRule;

IpAddress ip(const char* text) {
  return boost::asio::ip::make_address(text);
}

// A loopback port that nothing listens on.
std::uint16_t closed_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {ip("127.0.0.1"), 0});
  return listener.local_endpoint().port();
}

TEST(ServiceEndpoint, TheAddressNamesWhereItConnects) {
  struct Case {
    const char* address;
    std::optional<std::string> text;
    std::uint16_t port = 0;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9", "127.0.0.1:9", 9},
      {" https://Provision.Example/api/ ", "provision.example:443", 443},
      {"http://provision.example", "provision.example:80", 80},
      {"https://[fd00::5]:8443/", "[fd00::5]:8443", 8443},
      {"", std::nullopt},
      {"ftp://provision.example", std::nullopt},
      {"provision.example", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto endpoint = service_endpoint_of(c.address);
    ASSERT_EQ(endpoint.has_value(), c.text.has_value()) << c.address;
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->text, *c.text);
    EXPECT_EQ(endpoint->port, c.port);
  }
}

TEST(NetworkProbes, LiteralHostsResolveToThemselvesAndPortsAreTried) {
  testing::TestRuntime runtime;
  EXPECT_EQ(runtime.run(resolve_host_addresses("fd00::5")), (std::vector<IpAddress>{ip("fd00::5")}));
  EXPECT_EQ(runtime.run(resolve_host_addresses("127.0.0.1")), (std::vector<IpAddress>{ip("127.0.0.1")}));
  EXPECT_TRUE(runtime.run(resolve_host_addresses("name.that-does-not-resolve.invalid")).empty());

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {ip("127.0.0.1"), 0});
  const auto port = listener.local_endpoint().port();
  EXPECT_FALSE(runtime.run(probe_tcp_reachable({}, port, 2000ms)));
  // An address that never answers does not delay the one that accepts.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(runtime.run(probe_tcp_reachable({ip("192.0.2.1"), ip("127.0.0.1")}, port, 3000ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  listener.close();
  EXPECT_FALSE(runtime.run(probe_tcp_reachable({ip("127.0.0.1")}, port, 2000ms)));
}

class EvidenceCollection : public testing::MachineTest {
 protected:
  EvidenceCollection() {
    testing::use_test_diagnostics_settings(helper_timings_);
    state_ =
        make_app_state(OAuthConfig{}, make_token_cell(), make_token_cell(),
                       make_settings_cell(AppSettings{service_address_, "corp.invalid"}), nullptr, nullptr);
    EXPECT_TRUE(
        tools_
            ->script(
                "powershell.exe",
                {FakeToolRule{.command_line_contains = {"Get-DnsClientNrptPolicy"},
                              .answer = {.stdout_text = "NRPT_EFFECTIVE=NONE\r\nNRPT_CONFIGURED=NONE\r\n"}},
                 FakeToolRule{.command_line_contains = {"Resolve-DnsName"},
                              .answer = {.stdout_text = "DIRECT_DNS=OK 100.64.10.7\r\n"}},
                 FakeToolRule{.command_line_contains = {"Find-NetRoute"},
                              .answer = {.stdout_text = " 100.64.10.0/24|0.0.0.0|MihomoTUN|Meta \r\n"}}},
                FakeToolAnswer{})
            .ok());
    EXPECT_TRUE(tools_
                    ->script("tasklist.exe", {},
                             FakeToolAnswer{.stdout_text = "\"clash.exe\",\"5\"\r\n", .delay = 400ms})
                    .ok());
  }
  ~EvidenceCollection() override {
    set_diagnostics_settings_for_testing(std::nullopt);
    set_diagnostics_timings_for_testing(std::nullopt);
  }

  std::size_t calls(const char* tool) { return tools_->calls_of(tool).value().size(); }

  void set_service_address(std::string address) {
    auto settings = state_->settings->lock();
    (*settings)->provision_api_url = std::move(address);
  }

  // Refused, so the collection names it.
  const std::string service_address_ = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
  std::optional<ScopedHelperClientTimings> helper_timings_;
  std::shared_ptr<AppState> state_;
};

TEST_F(EvidenceCollection, TwoDiagnosesAtOnceProbeOnceAndShareTheEvidence) {
  auto first = testing::start_on(runtime_, collect_network_evidence(state_, "first"));
  auto second = testing::start_on(runtime_, collect_network_evidence(state_, "second"));
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(calls("tasklist.exe"), 1u);
  EXPECT_EQ(calls("powershell.exe"), 5u);  // the route and four collectors
  EXPECT_EQ(a->second, "corp.invalid");
  EXPECT_EQ(a->first.failure, "first");
  EXPECT_EQ(b->first.failure, "second");
  EXPECT_EQ(a->first.detected_vpns, b->first.detected_vpns);
  EXPECT_EQ(a->first.route_detail, "100.64.10.0/24|0.0.0.0|MihomoTUN|Meta");
  // The collectors' outputs completed, in collector order, the probe host from the settings.
  const auto& details = a->first.technical_details;
  const std::vector<std::string> expected_lines = {"NRPT_EFFECTIVE=NONE",
                                                   "NRPT_CONFIGURED=NONE",
                                                   "TUN_INTERFACE=UNAVAILABLE_OR_TIMEOUT",
                                                   "DIRECT_DNS=OK 100.64.10.7",
                                                   "SYSTEM_DNS=UNAVAILABLE_OR_TIMEOUT",
                                                   "DRIVER=UNAVAILABLE_OR_TIMEOUT"};
  ASSERT_GE(details.size(), expected_lines.size() + 1);
  EXPECT_EQ(std::vector<std::string>(details.begin() + 1, details.begin() + 1 + expected_lines.size()),
            expected_lines);
  bool probed_host = false;
  const auto powershell_calls = tools_->calls_of("powershell.exe").value();
  for (const auto& call : powershell_calls) {
    if (call.args.back().find("'app-store-api.corp.invalid'") != std::string::npos) probed_host = true;
  }
  EXPECT_TRUE(probed_host);

  // Within the cache age the evidence is reused; another managed domain probes again.
  ASSERT_TRUE(runtime_.run(collect_network_evidence(state_, "")));
  EXPECT_EQ(calls("tasklist.exe"), 1u);
  {
    auto settings = state_->settings->lock();
    (*settings)->managed_domain = "other.invalid";
  }
  ASSERT_TRUE(runtime_.run(collect_network_evidence(state_, "")));
  EXPECT_EQ(calls("tasklist.exe"), 2u);
}

TEST_F(EvidenceCollection, TheServiceAddressOfTheSettingsIsProbedAtItsOwnPort) {
  // Refused: the report names the address and port the client uses.
  auto refused = runtime_.run(collect_network_evidence(state_, "enrol refused"));
  ASSERT_TRUE(refused) << refused.error().message();
  const std::string endpoint = service_address_.substr(std::string("http://").size());
  const auto& findings = refused->first.findings;
  auto named = std::find_if(findings.begin(), findings.end(),
                            [](const DiagnosticFinding& f) { return f.code == "VPN_SERVICE_UNREACHABLE"; });
  ASSERT_NE(named, findings.end());
  EXPECT_NE(named->detail.find(endpoint), std::string::npos) << named->detail;
  EXPECT_EQ(refused->first.technical_details.back(),
            "VPN service " + endpoint + " resolved=127.0.0.1 TCP reachable=false");

  // Another address is another cache key: probed again at once, and this one answers.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {ip("127.0.0.1"), 0});
  const std::string listening = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  set_service_address("http://" + listening + "/");
  auto answered = runtime_.run(collect_network_evidence(state_, "enrol refused"));
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(calls("tasklist.exe"), 2u);
  for (const auto& f : answered->first.findings) EXPECT_NE(f.code, "VPN_SERVICE_UNREACHABLE");
  EXPECT_EQ(answered->first.technical_details.back(),
            "VPN service " + listening + " resolved=127.0.0.1 TCP reachable=true");
}

TEST_F(EvidenceCollection, AHungProbeEndsInTheGlobalTimeoutEvidence) {
  DiagnosticsTimings timings;
  // The budget lies far beyond the second caller's gate wait, so that the first still probes
  // when the second gives up, however late the second one runs.
  timings.collection_budget = 2000ms;
  timings.gate_wait = 200ms;
  set_diagnostics_timings_for_testing(timings);
  ASSERT_TRUE(tools_->script("tasklist.exe", {}, FakeToolAnswer{.hang = true}).ok());
  auto first = testing::start_on(runtime_, collect_network_evidence(state_, ""));
  // A second caller gives up at the gate while the first is still probing.
  ASSERT_TRUE(platform::testing::eventually([&] { return state_->diagnostics_gate->is_held(); }));
  auto busy = runtime_.run(collect_network_evidence(state_, ""));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "Network diagnostics are still busy after 0 seconds");
  auto report = first.get();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->first.public_dns.empty());
  EXPECT_NE(std::find(report->first.technical_details.begin(), report->first.technical_details.end(),
                      "DIAGNOSTIC_PROBES=GLOBAL_TIMEOUT"),
            report->first.technical_details.end());
  EXPECT_FALSE(report->first.route_detail);
  // The timed-out evidence is published like any other.
  const auto cached = lookup_cached_evidence(*state_, {"corp.invalid", service_address_});
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->windows_probes, std::string(kGlobalTimeoutProbes));
  // Nothing was found out about the service address either: the report does not blame it.
  EXPECT_TRUE(cached->service_endpoint.empty());
}

TEST_F(EvidenceCollection, TheHelpersStatusIsAskedForEveryDiagnosis) {
  testing::FakeHelperPipeServer helper([](const std::string&, std::size_t) {
    return testing::FakeReply::line(
        R"({"status":"running","running":true,"router_connected":true,"services_count":0,"dns_healthy":false,)"
        R"("dns_ready_flushed":true,"last_error":null})");
  });
  for (int i = 0; i < 2; ++i) {
    auto report = runtime_.run(collect_network_evidence(state_, ""));
    ASSERT_TRUE(report) << report.error().message();
    std::vector<std::string> codes;
    for (const auto& finding : report->first.findings) codes.push_back(finding.code);
    // Running, connected, no services: that finding, and none of the readiness checks after it
    // (whether port 443 answers on this machine does not matter here).
    EXPECT_NE(std::find(codes.begin(), codes.end(), "NO_AUTHORIZED_SERVICES"), codes.end());
    EXPECT_EQ(std::find(codes.begin(), codes.end(), "ZITI_DNS_UNREACHABLE"), codes.end());
    EXPECT_EQ(report->first.technical_details[2], "Ziti services_count=0");
  }
  // The second diagnosis reused the evidence but asked the helper again.
  EXPECT_EQ(calls("tasklist.exe"), 1u);
  EXPECT_EQ(helper.requests_when(2),
            (std::vector<std::string>{"{\"cmd\":\"ziti_status\"}\n", "{\"cmd\":\"ziti_status\"}\n"}));
}

}  // namespace
}  // namespace corvane::client
