// The classifier's cases: which findings, in which order, with which texts.
#include <gtest/gtest.h>

#include "diagnostics/connection_classifier.h"
#include "diagnostics/probe_scripts.h"

namespace corvane::client {
namespace {

namespace codes = finding_codes;

// The first value is the host named in the port findings; the other two are the domains that the
// Fake-IP advice tells the user to exclude.
ClassifierSettings settings() {
  return ClassifierSettings{"link.corvane.example", "corvane.example", "link-public.example"};
}

// make_address throws on malformed text, so a typing error in a test address fails the test
// instead of giving an empty address.
IpAddress ip(const char* text) {
  return boost::asio::ip::make_address(text);
}

// Evidence of a healthy machine: answers in place, both ports reachable.
NetworkProbeEvidence healthy() {
  NetworkProbeEvidence evidence;
  evidence.link_addresses = {ip("203.0.113.5")};
  evidence.app_store_addresses = {ip("100.64.10.7")};
  evidence.link_port_443_reachable = true;
  evidence.link_port_1280_reachable = true;
  return evidence;
}

// A complete status in which every readiness check passes, so a finding in a test that uses it
// unchanged comes from the evidence. Tests that need a faulty status copy it and overwrite
// members.
Json ready_status() {
  return Json{{"running", true},
              {"router_connected", true},
              {"services_count", 3},
              {"dns_healthy", true},
              {"dns_ready_flushed", true}};
}

// Keeps the order of the findings, so comparing the result checks their priority as well as their
// presence.
std::vector<std::string> codes_of(const NetworkDiagnosticsReport& report) {
  std::vector<std::string> out;
  for (const auto& f : report.findings) out.push_back(f.code);
  return out;
}

TEST(ConnectionClassifier, NothingKnownGivesIncompleteStatusAndUnreachableService) {
  // The default evidence has both ports unreachable. Only the public service is reported then: the
  // controller port finding needs 443 to answer while 1280 does not.
  const auto report = classify_connection_failure("", Json(nullptr), NetworkProbeEvidence{}, settings());
  EXPECT_EQ(codes_of(report),
            (std::vector<std::string>{"ZITI_STATUS_INCOMPLETE", "PUBLIC_SERVICE_UNREACHABLE"}));
  EXPECT_EQ(report.summary, "Ziti 状态采集不完整");
  EXPECT_EQ(report.technical_details, (std::vector<std::string>{"Ziti status=UNAVAILABLE_OR_INCOMPLETE",
                                                                "Public TCP 443 reachable=false",
                                                                "Ziti controller TCP 1280 reachable=false"}));
  EXPECT_EQ(report.findings[1].detail,
            "客户端无法解析或连接 link.corvane.example:443，登录、注册和更新可能同时失败。");
  EXPECT_EQ(report.platform, "windows");
  EXPECT_FALSE(report.route_detail);
}

TEST(ConnectionClassifier, StatusCompletenessFollowsTheKeysTypes) {
  // Only "running": false is complete; the readiness checks are skipped.
  auto report = classify_connection_failure("", Json{{"running", false}}, healthy(), settings());
  // The absent count is printed as 0 below, yet it does not lead to NO_AUTHORIZED_SERVICES,
  // because the client is not running. An absent dns_healthy is printed as None, unlike the other
  // absent flags, which become false.
  EXPECT_EQ(codes_of(report), (std::vector<std::string>{"NO_LOCAL_CONFLICT_FOUND"}));
  EXPECT_EQ(
      report.technical_details,
      (std::vector<std::string>{"Ziti running=false", "Ziti router_connected=false", "Ziti services_count=0",
                                "Ziti direct_dns_healthy=None", "Ziti system_dns_configured=false",
                                "Public TCP 443 reachable=true", "Ziti controller TCP 1280 reachable=true"}));
  // A negative or fractional count makes a running status incomplete; its last error still shows.
  for (const Json& count : {Json(-1), Json(2.5)}) {
    Json status = ready_status();
    // Both values are JSON numbers, so this shows that being a number is not enough: the count
    // must be a whole number and not negative.
    status["services_count"] = count;
    // The line break and the two spaces after it must come out as one space in the detail line.
    status["last_error"] = "router\n  gone";
    report = classify_connection_failure("", status, healthy(), settings());
    EXPECT_EQ(codes_of(report), (std::vector<std::string>{"ZITI_STATUS_INCOMPLETE"}));
    EXPECT_EQ(report.technical_details[0], "Ziti status=UNAVAILABLE_OR_INCOMPLETE");
    EXPECT_EQ(report.technical_details[1], "Ziti last_error=router gone");
  }
}

// Each row starts from healthy evidence, applies its own change and lists the full set of codes in
// order, so an unexpected extra finding fails the row too.
TEST(ConnectionClassifier, TableOfCases) {
  struct Case {
    std::string name;
    Json status;
    std::function<void(NetworkProbeEvidence&)> change;
    std::vector<std::string> codes;
  };
  const std::vector<Case> cases = {
      {"no authorised services hides the DNS checks",
       Json{{"running", true},
            {"router_connected", true},
            {"services_count", 0},
            {"dns_healthy", false},
            {"dns_ready_flushed", true}},
       [](NetworkProbeEvidence&) {},
       {"NO_AUTHORIZED_SERVICES"}},
      {"fake-IP managed answer is also outside the tunnel",
       ready_status(),
       [](NetworkProbeEvidence& e) { e.app_store_addresses = {ip("198.18.0.5")}; },
       {"CONFLICT_FAKE_IP", "MANAGED_DNS_OUTSIDE_TUNNEL"}},
      {"one answer outside the tunnel",
       ready_status(),
       [](NetworkProbeEvidence& e) {
         // The first answer is a proper tunnel address; the second alone is enough for the
         // finding, so all answers have to be checked, not just the first.
         e.app_store_addresses = {ip("100.64.10.7"), ip("10.1.2.3")};
       },
       {"MANAGED_DNS_OUTSIDE_TUNNEL"}},
      {"an IPv6 managed answer is outside",
       ready_status(),
       [](NetworkProbeEvidence& e) { e.app_store_addresses = {ip("fd00::1")}; },
       {"MANAGED_DNS_OUTSIDE_TUNNEL"}},
      {"route through MihomoTUN is captured",
       ready_status(),
       [](NetworkProbeEvidence& e) { e.route_output = "100.64.10.0/24|0.0.0.0|MihomoTUN|Meta Tunnel"; },
       {"CONFLICT_ROUTE_CAPTURE"}},
      {"utun with Corvane is the own route",
       ready_status(),
       [](NetworkProbeEvidence& e) {
         // The process list is filled here but empty in the next row, so this result rests on the
         // Corvane description and not on a lack of listed processes.
         e.route_output = "100.64.10.0/24|0.0.0.0|utun3|Corvane";
         e.process_list = "\"wireguard.exe\",\"1\"";
       },
       {"NO_LOCAL_CONFLICT_FOUND"}},
      {"utun without a detected product is no capture",
       ready_status(),
       [](NetworkProbeEvidence& e) { e.route_output = "100.64.10.0/24|0.0.0.0|utun3|x"; },
       {"NO_LOCAL_CONFLICT_FOUND"}},
      {"only the controller port blocked",
       ready_status(),
       [](NetworkProbeEvidence& e) { e.link_port_1280_reachable = false; },
       {"ZITI_CONTROLLER_PORT_BLOCKED"}},
      {"direct DNS down",
       Json{{"running", true},
            {"router_connected", true},
            {"services_count", 2},
            {"dns_healthy", false},
            {"dns_ready_flushed", true}},
       [](NetworkProbeEvidence&) {},
       {"ZITI_DNS_UNREACHABLE"}},
      {"NRPT not effective and interception",
       ready_status(),
       [](NetworkProbeEvidence& e) {
         // Each finding has its own trigger: NRPT_EFFECTIVE=NONE gives the first, a direct lookup
         // that works while the system lookup fails gives the second, and the running driver gives
         // the third. The spaces before DRIVER show that indented lines are read as well.
         e.windows_probes =
             "NRPT_EFFECTIVE=NONE\nNRPT_CONFIGURED=NONE\nDIRECT_DNS=OK 100.64.10.7\n"
             "SYSTEM_DNS=FAIL_NO_A_RECORD\n  DRIVER=SangforVnic State=Running StartMode=System";
       },
       {"WINDOWS_NRPT_NOT_EFFECTIVE", "WINDOWS_DNS_INTERCEPTION", "SANGFOR_DNS_DRIVER_ACTIVE"}},
      {"a Sangfor driver without a DNS problem does not count",
       ready_status(),
       [](NetworkProbeEvidence& e) {
         // The driver is the same as in the row above, but no lookup fails, so it is not blamed.
         e.windows_probes = "DRIVER=SangforVnic State=Running StartMode=System";
       },
       {"NO_LOCAL_CONFLICT_FOUND"}},
      {"Sangfor mentioned later in the line does not count",
       ready_status(),
       [](NetworkProbeEvidence& e) {
         // An empty list of managed answers adds no finding by itself. The driver entry is ignored
         // because its line starts with X and not with the DRIVER key.
         e.app_store_addresses.clear();
         e.windows_probes = "X DRIVER=Sangfor State=Running";
       },
       {"NO_LOCAL_CONFLICT_FOUND"}},
      {"a timed-out resolver is incomplete, not a failure",
       ready_status(),
       [](NetworkProbeEvidence& e) {
         // The row differs from the interception row in how the system lookup ended: a timeout
         // leaves the result unknown, whereas FAIL_NO_A_RECORD is a definite failure.
         e.windows_probes = "DIRECT_DNS=OK 100.64.10.7\nSYSTEM_DNS=UNAVAILABLE_OR_TIMEOUT";
       },
       {"WINDOWS_DIAGNOSTICS_INCOMPLETE"}},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that one row's change cannot leak into the next.
    NetworkProbeEvidence evidence = healthy();
    c.change(evidence);
    const auto report = classify_connection_failure("boom", c.status, evidence, settings());
    // The row's name is printed on a mismatch, and EXPECT lets the remaining rows run.
    EXPECT_EQ(codes_of(report), c.codes) << c.name;
  }
}

TEST(ConnectionClassifier, ControllerPortBlockedReplacesNoConflictAndNamesTheHost) {
  NetworkProbeEvidence evidence = healthy();
  evidence.link_port_1280_reachable = false;
  const auto report = classify_connection_failure("", ready_status(), evidence, settings());
  // ASSERT stops the test here, because the lines below read findings[0], which would be out of
  // range in an empty list.
  ASSERT_EQ(report.findings.size(), 1u);
  EXPECT_EQ(report.summary, "Ziti 控制器端口不可达");
  EXPECT_EQ(report.findings[0].detail,
            "link.corvane.example:443 可以访问，但 Ziti 控制器使用的 link.corvane.example:1280 无法建立 TCP "
            "连接。");
}

// An enrolment refused at the VPN service address while the link host answers on 443 only: the
// report leads with the address that failed, not with the link host's controller port.
TEST(ConnectionClassifier, AnUnreachableServiceAddressIsNamedFirst) {
  // service_port_reachable keeps its default of false, so giving an endpoint below is enough to
  // make the service count as unreachable.
  NetworkProbeEvidence evidence = healthy();
  evidence.link_port_1280_reachable = false;
  evidence.service_endpoint = "127.0.0.1:9";
  // A resolved address selects the wording about a failed TCP connection; with an empty list the
  // text says that the name cannot be resolved.
  evidence.service_addresses = {ip("127.0.0.1")};
  const auto refused = classify_connection_failure(
      "ziti enroll request failed: POST http://127.0.0.1:9/api/v1/ziti/enroll: connection refused",
      Json{{"running", false}}, evidence, settings());
  // Both findings are expected: the service address goes first but does not hide the controller
  // port. The summary then speaks of the first finding.
  EXPECT_EQ(codes_of(refused),
            (std::vector<std::string>{"VPN_SERVICE_UNREACHABLE", "ZITI_CONTROLLER_PORT_BLOCKED"}));
  EXPECT_EQ(refused.summary, "无法连接 VPN 服务地址");
  EXPECT_EQ(refused.findings[0].severity, "error");
  EXPECT_EQ(refused.findings[0].detail,
            "无法与 VPN 服务地址 127.0.0.1:9 建立 TCP 连接，设备注册、身份校验和应用列表等请求都会失败。");
  EXPECT_EQ(
      refused.findings[0].suggestion,
      "请在“连接设置”中确认 VPN 服务地址填写正确；地址无误时，请确认该服务正在运行，并让代理或防火墙允许直连 "
      "127.0.0.1:9。");
  // The service line is added after the port lines, which is why back() finds it.
  EXPECT_EQ(refused.technical_details.back(),
            "VPN service 127.0.0.1:9 resolved=127.0.0.1 TCP reachable=false");

  // A name that does not resolve says so; behind an incomplete helper status it comes second.
  evidence.service_endpoint = "vpn.corp.invalid:443";
  // Without addresses the detail line says resolved=none and the finding's text changes. The null
  // status passed next adds ZITI_STATUS_INCOMPLETE, which outranks the service finding.
  evidence.service_addresses.clear();
  const auto unresolved = classify_connection_failure("", Json(nullptr), evidence, settings());
  EXPECT_EQ(codes_of(unresolved),
            (std::vector<std::string>{"ZITI_STATUS_INCOMPLETE", "VPN_SERVICE_UNREACHABLE",
                                      "ZITI_CONTROLLER_PORT_BLOCKED"}));
  EXPECT_EQ(unresolved.findings[1].detail,
            "VPN 服务地址 vpn.corp.invalid:443 无法解析，设备注册、身份校验和应用列表等请求都无法发出。");
  EXPECT_EQ(unresolved.technical_details.back(),
            "VPN service vpn.corp.invalid:443 resolved=none TCP reachable=false");

  // An address that answers, or one that was not probed, adds nothing.
  evidence = healthy();
  // An IPv6 endpoint keeps its brackets in the report, as they separate the address from the port,
  // while the resolved address is printed without them.
  evidence.service_endpoint = "[fd00::5]:8443";
  evidence.service_addresses = {ip("fd00::5")};
  evidence.service_port_reachable = true;
  auto answered = classify_connection_failure("", ready_status(), evidence, settings());
  EXPECT_EQ(codes_of(answered), (std::vector<std::string>{"NO_LOCAL_CONFLICT_FOUND"}));
  EXPECT_EQ(answered.technical_details.back(),
            "VPN service [fd00::5]:8443 resolved=fd00::5 TCP reachable=true");
  // An empty endpoint means that nothing was probed. The flag is set to false as well, to show
  // that it is not taken as a failure; no service line is written, so the controller line is the
  // last again.
  evidence.service_endpoint.clear();
  evidence.service_port_reachable = false;
  answered = classify_connection_failure("", ready_status(), evidence, settings());
  EXPECT_EQ(codes_of(answered), (std::vector<std::string>{"NO_LOCAL_CONFLICT_FOUND"}));
  EXPECT_EQ(answered.technical_details.back(), "Ziti controller TCP 1280 reachable=true");
}

TEST(ConnectionClassifier, DetectedClashGivesItsOwnAdvice) {
  NetworkProbeEvidence evidence = healthy();
  // Two processes give three product names, so one process can match more than one product. The
  // rows are quoted, comma-separated and divided by CRLF.
  evidence.process_list = "\"Clash-Verge.exe\",\"812\",\"Console\"\r\n\"sing-box.exe\",\"9\"";
  evidence.link_addresses = {ip("198.19.1.1")};
  evidence.app_store_addresses = {ip("198.18.0.5")};
  const auto report = classify_connection_failure("", ready_status(), evidence, settings());
  EXPECT_EQ(report.detected_vpns, (std::vector<std::string>{"Clash Verge", "Clash/Mihomo", "sing-box"}));
  ASSERT_EQ(report.findings[0].code, codes::kConflictFakeIp);
  EXPECT_EQ(report.findings[0].detail,
            "公网更新域名和 Ziti 内网域名被解析到了 198.18.0.0/15 测试地址段，安全隧道无法获得真实地址。");
  EXPECT_EQ(report.findings[0].suggestion,
            "请打开 Clash Verge，将 +.corvane.example 和 +.link-public.example 加入 "
            "fake-ip-filter；然后重新应用配置并重试。");
  EXPECT_EQ(report.public_dns, (std::vector<std::string>{"198.19.1.1"}));

  evidence.process_list = "\"v2ray.exe\"";
  // The managed answer is now a tunnel address while the link address stays in the Fake-IP range,
  // so the detail names only the public domain.
  evidence.app_store_addresses = {ip("100.64.10.3")};
  const auto other = classify_connection_failure("", ready_status(), evidence, settings());
  EXPECT_EQ(other.findings[0].detail,
            "公网更新域名被解析到了 198.18.0.0/15 测试地址段，安全隧道无法获得真实地址。");
  // Without Clash among the processes, the advice names no product and no fake-ip-filter, and
  // gives the domains without the "+." prefix.
  EXPECT_EQ(other.findings[0].suggestion,
            "请在当前代理软件中关闭这些域名的 Fake-IP，或把 corvane.example、link-public.example 加入真实 "
            "DNS/排除列表后重试。");
}

TEST(ConnectionClassifier, FailureTextAndDetailsAreCompacted) {
  NetworkProbeEvidence evidence = healthy();
  evidence.route_output = "  100.64.10.0/24 |\t x  ";
  // Line breaks are handled differently here than in the failure text: each probe line that is not
  // blank becomes a detail line of its own, placed between the status lines and the port lines.
  evidence.windows_probes = "NRPT_EFFECTIVE=.zt->100.64.10.2\n\n   \nDRIVER=NONE";
  auto report = classify_connection_failure("  connect\n failed  ", ready_status(), evidence, settings());
  EXPECT_EQ(report.failure, "connect failed");
  EXPECT_EQ(report.findings[0].detail, "基础检查没有发现确定冲突。原始错误：connect failed");
  EXPECT_EQ(report.route_detail, "100.64.10.0/24 | x");
  EXPECT_EQ(
      report.technical_details,
      (std::vector<std::string>{"Ziti running=true", "Ziti router_connected=true", "Ziti services_count=3",
                                "Ziti direct_dns_healthy=Some(true)", "Ziti system_dns_configured=true",
                                "NRPT_EFFECTIVE=.zt->100.64.10.2", "DRIVER=NONE",
                                "Public TCP 443 reachable=true", "Ziti controller TCP 1280 reachable=true"}));
  // Failure text of spaces alone counts as empty, so the detail leaves out the sentence that
  // quotes the original error.
  report = classify_connection_failure("   ", ready_status(), healthy(), settings());
  EXPECT_EQ(report.failure, "");
  EXPECT_EQ(report.findings[0].detail, "基础 DNS、路由和常见 VPN 检查没有发现确定冲突。");
  EXPECT_EQ(report.summary, "未发现明确的本地 VPN 冲突");
}

TEST(ConnectionReport, PrettyJsonKeepsTheMemberOrderAndNullRoute) {
  NetworkDiagnosticsReport report;
  report.platform = "windows";
  report.summary = "s";
  // The whole text is compared, so adding, renaming or moving a member fails this test. An unset
  // route is written as null, while empty lists are written as [].
  EXPECT_EQ(report_to_pretty_json(report),
            "{\n  \"platform\": \"windows\",\n  \"summary\": \"s\",\n  \"failure\": \"\",\n  "
            "\"detected_vpns\": [],\n"
            "  \"public_dns\": [],\n  \"managed_dns\": [],\n  \"route_detail\": null,\n  "
            "\"technical_details\": [],\n"
            "  \"findings\": []\n}");
  // The long IPv6 form comes out shortened, and the addresses keep their input order; they are not
  // grouped by family here.
  EXPECT_EQ(format_addresses({ip("2001:db8:0:0:0:0:0:1"), ip("10.0.0.1")}),
            (std::vector<std::string>{"2001:db8::1", "10.0.0.1"}));
}

TEST(ProbeScripts, ManagedDomainIsCleanedOrReplacedByTheDefault) {
  const std::string def = "zt.default.example";
  // Spaces and dots at both ends are removed and the letters are lowered before the name is
  // checked.
  EXPECT_EQ(normalize_managed_domain("  ..Corp.EXAMPLE.. ", def), "corp.example");
  // Three labels of 63 characters and two dots make 191; a dot and 61 more give 253, the longest
  // name accepted. With 62 the name has 254 characters and is rejected below.
  const std::string long_labels =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c');
  EXPECT_EQ(normalize_managed_domain(long_labels + "." + std::string(61, 'd'), def),
            long_labels + "." + std::string(61, 'd'));
  // In order: an empty name, an empty label between dots, a leading hyphen, a label of 64
  // characters, a name of 254 characters and an underscore.
  const std::vector<std::string> rejected = {"",
                                             "a..b",
                                             "-a.example",
                                             std::string(64, 'a') + ".example",
                                             long_labels + "." + std::string(62, 'd'),
                                             "a_b.example"};
  for (const std::string& bad : rejected) {
    EXPECT_EQ(normalize_managed_domain(bad, def), def) << bad;
  }
  // The mixed-case name must reach both scripts in its cleaned form; the NRPT script compares it
  // with a dot in front.
  const auto scripts = build_dns_probe_scripts("Corp.Example", def);
  EXPECT_NE(scripts.nrpt.find("-contains '.corp.example' });"), std::string::npos);
  EXPECT_NE(scripts.resolver.find("Resolve-DnsName 'app-store-api.corp.example' -Server '100.64.10.2'"),
            std::string::npos);
  EXPECT_NE(scripts.resolver.find("StartsWith('100.64.10.')"), std::string::npos);
  EXPECT_EQ(scripts.resolver.find("__"), std::string::npos);
  // These count line feeds, so adding or removing a line in either script means changing the
  // numbers here.
  EXPECT_EQ(std::count(scripts.nrpt.begin(), scripts.nrpt.end(), '\n'), 4);
  EXPECT_EQ(std::count(scripts.resolver.begin(), scripts.resolver.end(), '\n'), 8);
}

TEST(ProbeScripts, CollectorOutputReportsEveryKey) {
  const std::vector<std::string> resolver{"DIRECT_DNS", "SYSTEM_DNS"};
  // The key found in the output stays as it is, with outer whitespace removed, and the absent one
  // is added at the end with a fixed value, so readers can tell a lost result from a negative one.
  EXPECT_EQ(complete_collector_output("RESOLVER", resolver, " DIRECT_DNS=OK 100.64.10.7\n"),
            "DIRECT_DNS=OK 100.64.10.7\nSYSTEM_DNS=UNAVAILABLE_OR_TIMEOUT");
  EXPECT_EQ(
      complete_collector_output("NRPT", std::vector<std::string>{"NRPT_EFFECTIVE", "NRPT_CONFIGURED"}, ""),
      "NRPT_EFFECTIVE=UNAVAILABLE_OR_TIMEOUT\nNRPT_CONFIGURED=UNAVAILABLE_OR_TIMEOUT");
  // With no expected keys and blank output there is nothing to list, so a single line names the
  // collector itself.
  EXPECT_EQ(complete_collector_output("X", std::vector<std::string>{}, "  "),
            "COLLECTOR_X=UNAVAILABLE_OR_TIMEOUT");
  // SYSTEM_DNS counts although it is indented, but DIRECT_DNS after "x " does not, because a key
  // must come first on its line. It is therefore reported as unavailable, and the original lines
  // stay unchanged.
  EXPECT_EQ(complete_collector_output("RESOLVER", resolver, "a\n   SYSTEM_DNS=OK\nx DIRECT_DNS=OK"),
            "a\n   SYSTEM_DNS=OK\nx DIRECT_DNS=OK\nDIRECT_DNS=UNAVAILABLE_OR_TIMEOUT");
}

TEST(ProbeScripts, AddressesAreInterleavedIpv4First) {
  const auto v4a = ip("10.0.0.1"), v4b = ip("10.0.0.2"), v4c = ip("10.0.0.3");
  const auto v6a = ip("fd00::1"), v6b = ip("fd00::2");
  // The limit of 4 holds for each family, not for the total: three IPv4 and two IPv6 addresses all
  // remain, giving five. They alternate starting with IPv4, and what is left of the longer family
  // follows.
  EXPECT_EQ(interleave_probe_addresses({v4a, v6a, v6b, v4b, v4c}, 4),
            (std::vector<IpAddress>{v4a, v6a, v4b, v6b, v4c}));
  std::vector<IpAddress> five;
  for (int i = 1; i <= 5; ++i) five.push_back(ip(("10.0.1." + std::to_string(i)).c_str()));
  // With a single family there is nothing to alternate, and the limit drops the fifth address
  // while keeping the input order.
  EXPECT_EQ(interleave_probe_addresses(five, 4), (std::vector<IpAddress>(five.begin(), five.begin() + 4)));
}

}  // namespace
}  // namespace corvane::client
