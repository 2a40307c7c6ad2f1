/*
 * Pins the exact JSON text of the status, report, error and service records, and checks the
 * profile lookup. Most tests compare whole strings, so a renamed key, a changed key order or a
 * dropped null fails them. Together they cover default-constructed records, filled ones, empty
 * lists and non-ASCII text. The report tests share one sample so that the compact and the indented
 * form are checked against the same data.
 */
#include <gtest/gtest.h>

#include "records/broker_error.h"
#include "records/cv_buddy_status.h"
#include "records/network_diagnostics_report.h"
#include "records/vpn_state.h"
#include "records/ziti_service_entry.h"

namespace corvane::client {
namespace {

// A default-constructed state must read as Disconnected, with the six optional fields written as
// null and none omitted.
TEST(VpnStateRecord, FreshStateWritesEveryKeyAsNull) {
  EXPECT_EQ(serialize_vpn_state(VpnState{}),
            R"({"status":"Disconnected","tunnel_ip":null,"connected_since":null,"device_name":null,)"
            R"("device_id":null,"expires_at":null,"error":null})");
}

// Moving to Error only assigns the status, so the tunnel address and connection time set before it
// must still be in the output.
TEST(VpnStateRecord, ErrorStateKeepsEarlierFieldsAndWritesUtf8) {
  VpnState state;
  state.status = VpnStatus::Connected;
  state.tunnel_ip = "100.64.10.7";
  state.connected_since = "2026-03-01T08:15:02+00:00";
  state.status = VpnStatus::Error;
  // Mixes three cases: Chinese characters must come out as raw UTF-8, while the quotes and the
  // newline must come out as the escapes \" and \n.
  state.error = "连接失败: \"helper\"\n";
  EXPECT_EQ(serialize_vpn_state(state),
            R"({"status":"Error","tunnel_ip":"100.64.10.7","connected_since":"2026-03-01T08:15:02+00:00",)"
            R"("device_name":null,"device_id":null,"expires_at":null,"error":"连接失败: \"helper\"\n"})");
  // Covers the two names that the text comparisons above do not reach; Disconnected and Error are
  // already pinned there.
  for (const auto& [status, name] :
       {std::pair{VpnStatus::Connecting, "Connecting"}, std::pair{VpnStatus::Connected, "Connected"}}) {
    EXPECT_EQ(vpn_status_name(status), name);
  }
}

// Sample for both output forms. It leaves route_detail unset to show a null, and has one list
// empty, one with a single element and one with two, to show how each is laid out.
NetworkDiagnosticsReport sample_report() {
  NetworkDiagnosticsReport report;
  report.platform = "windows";
  report.summary = "无法连接";
  report.failure = "dns";
  report.detected_vpns = {"OtherVPN"};
  report.public_dns = {};
  report.managed_dns = {"10.0.0.1", "10.0.0.2"};
  report.technical_details = {"probe ok"};
  report.findings = {{"DNS_FAIL", "error", "名称解析失败", "detail", "重试"}};
  return report;
}

// The finding must appear as a nested object inside the array, with its five keys in their own
// order.
TEST(NetworkDiagnosticsReportRecord, CompactForm) {
  EXPECT_EQ(serialize_network_diagnostics_report(sample_report()),
            R"({"platform":"windows","summary":"无法连接","failure":"dns","detected_vpns":["OtherVPN"],)"
            R"("public_dns":[],"managed_dns":["10.0.0.1","10.0.0.2"],"route_detail":null,)"
            R"("technical_details":["probe ok"],"findings":[{"code":"DNS_FAIL","severity":"error",)"
            R"("title":"名称解析失败","detail":"detail","suggestion":"重试"}]})");
}

// Starts with text already in the string: the prefix must survive, the report must follow
// directly, and no newline may come after the closing brace. Indentation is two spaces per level,
// and an empty list stays on one line as [].
TEST(NetworkDiagnosticsReportRecord, PrettyFormAppendsInPlace) {
  std::string out = "prefix\n";
  write_network_diagnostics_report_pretty(sample_report(), out);
  EXPECT_EQ(out,
            "prefix\n"
            "{\n"
            "  \"platform\": \"windows\",\n"
            "  \"summary\": \"无法连接\",\n"
            "  \"failure\": \"dns\",\n"
            "  \"detected_vpns\": [\n"
            "    \"OtherVPN\"\n"
            "  ],\n"
            "  \"public_dns\": [],\n"
            "  \"managed_dns\": [\n"
            "    \"10.0.0.1\",\n"
            "    \"10.0.0.2\"\n"
            "  ],\n"
            "  \"route_detail\": null,\n"
            "  \"technical_details\": [\n"
            "    \"probe ok\"\n"
            "  ],\n"
            "  \"findings\": [\n"
            "    {\n"
            "      \"code\": \"DNS_FAIL\",\n"
            "      \"severity\": \"error\",\n"
            "      \"title\": \"名称解析失败\",\n"
            "      \"detail\": \"detail\",\n"
            "      \"suggestion\": \"重试\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// The reverse of the sample: route_detail is set and everything else is left at its default, so
// strings are written as "" and lists as [], not as null.
TEST(NetworkDiagnosticsReportRecord, NoFindingsIsEmptyArrayInBothForms) {
  NetworkDiagnosticsReport report;
  report.route_detail = "default via 10.0.0.1";
  EXPECT_EQ(
      serialize_network_diagnostics_report(report),
      R"({"platform":"","summary":"","failure":"","detected_vpns":[],"public_dns":[],)"
      R"("managed_dns":[],"route_detail":"default via 10.0.0.1","technical_details":[],"findings":[]})");
  std::string pretty;
  write_network_diagnostics_report_pretty(report, pretty);
  // The searched text includes the closing brace, so it also proves that findings is the last
  // member. On failure the whole output is printed.
  EXPECT_NE(pretty.find("\n  \"findings\": []\n}"), std::string::npos) << pretty;
}

TEST(BrokerErrorRecord, CompactForm) {
  EXPECT_EQ(serialize_broker_error({"BROKER_UNAVAILABLE", "Zuro Broker is unavailable"}),
            R"({"code":"BROKER_UNAVAILABLE","message":"Zuro Broker is unavailable"})");
}

// Checks the empty list, then two entries in one call, which also pins the comma between them and
// that their order is kept.
TEST(ZitiServiceEntryRecord, ListForm) {
  EXPECT_EQ(serialize_ziti_service_entries({}), "[]");
  // Only the two names are filled in, so this entry shows the defaults: null for optional fields,
  // false for both flags and [] for tags.
  ZitiServiceEntry bare;
  bare.id = "s1";
  bare.name = "Wiki";
  // Values are matched to members by position, so reordering the members of the struct changes
  // what this entry means or stops it compiling. The two true values are web_capable and
  // authorized, and the port of -1 must come out as a plain negative number.
  ZitiServiceEntry full{"s2",
                        "邮件",
                        "mail.corp",
                        -1,
                        true,
                        "https://i/x.png",
                        "mail",
                        "desc",
                        {"a", "b"},
                        "https://mail.corp",
                        "https://fallback",
                        true};
  EXPECT_EQ(serialize_ziti_service_entries({bare, full}),
            R"([{"id":"s1","name":"Wiki","intercept_host":null,"intercept_port":null,"web_capable":false,)"
            R"("icon_url":null,"icon_key":null,"description":null,"tags":[],"action_url":null,)"
            R"("fallback_url":null,"authorized":false},)"
            R"({"id":"s2","name":"邮件","intercept_host":"mail.corp","intercept_port":-1,"web_capable":true,)"
            R"("icon_url":"https://i/x.png","icon_key":"mail","description":"desc","tags":["a","b"],)"
            R"("action_url":"https://mail.corp","fallback_url":"https://fallback","authorized":true}])");
}

// Sets some fields and leaves the rest: the untouched flags must be false and the unset version
// null. The long snake_case member names must map to camelCase keys, such as
// minimum_supported_version to minimumSupportedVersion.
TEST(CvBuddyStatusRecord, CompactForm) {
  CvBuddyStatus status;
  status.supported = true;
  status.minimum_supported_version = "1.2.0";
  status.profile_state = "missing";
  status.can_auto_install = true;
  status.store_url = "https://store";
  EXPECT_EQ(serialize_cv_buddy_status(status),
            R"({"supported":true,"installed":false,"version":null,"minimumSupportedVersion":"1.2.0",)"
            R"("versionSupported":false,"profileState":"missing","profileReady":false,"ready":false,)"
            R"("canAutoInstall":true,"storeUrl":"https://store"})");
}

// Each row is a whole profile text with the answer expected for it; only an exact string inside
// the bundles array counts.
TEST(CvBuddyStatusRecord, WebProfileBundleCheck) {
  struct Case {
    const char* profile;
    bool carries;
  };
  // The first row matches at its second element. The following rows fail in turn on letter case,
  // an object in place of a string, a bare string in place of the array, a missing bundles key, an
  // array where an object is needed one level down, and an array at the top.
  const Case cases[] = {
      {R"({"dsh":{"profile":{"bundles":["x","@ridavero-ai/dsh-web-app"]}}})", true},
      {R"({"dsh":{"profile":{"bundles":["@RIDAVERO-AI/dsh-web-app"]}}})", false},
      {R"({"dsh":{"profile":{"bundles":[{"name":"@ridavero-ai/dsh-web-app"}]}}})", false},
      {R"({"dsh":{"profile":{"bundles":"@ridavero-ai/dsh-web-app"}}})", false},
      {R"({"dsh":{"profile":{}}})", false},
      {R"({"dsh":[]})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    // Printing the profile text tells which row failed, since all rows share this one check.
    EXPECT_EQ(web_profile_has_dsh_bundle(OrderedJson::parse(c.profile)), c.carries) << c.profile;
  }
}

}  // namespace
}  // namespace corvane::client
