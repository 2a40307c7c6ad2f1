/*
 * Judges already collected evidence and does no probing of its own. The helper's status reply is
 * first reduced to a snapshot, the process list to product names; a fixed series of checks then
 * appends findings in order, several of which may hold at once. That order matters: the summary is
 * taken from the first warning or error, and the last two checks depend on what the earlier ones
 * left. The raw facts are finally copied into the technical details, so support can see what each
 * judgement rests on.
 */
#include "diagnostics/connection_classifier.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/redaction.h"
#include "base/utf8.h"
#include "diagnostics/support_text.h"

namespace corvane::client {
namespace {

namespace codes = finding_codes;

// The same address as kOverlayDnsServer in probe_scripts.h. Its /24 network is also spelled out in
// is_tunnel_address and in several suggestion texts, so a change of network has to reach all of
// these places.
constexpr std::string_view kOverlayDnsAddress = "100.64.10.2";
// Serves both as the title of the "nothing found" finding and as the summary when no warning or
// error exists.
constexpr std::string_view kNoConflictTitle = "未发现明确的本地 VPN 冲突";

// A pattern is searched as a substring of the lower-cased process list, so it must itself be in
// lower case.
struct ProductPattern {
  std::string_view pattern;
  std::string_view name;
};
// Patterns overlap on purpose of the search, not of the names: "clash-verge.exe" matches
// "clash-verge" and "clash" and yields both "Clash Verge" and "Clash/Mihomo", while
// "verge-mihomo.exe" matches two patterns with one name and is reported once after the duplicates
// are removed.
constexpr std::array<ProductPattern, 11> kProducts = {{{"clash-verge", "Clash Verge"},
                                                       {"verge-mihomo", "Clash/Mihomo"},
                                                       {"mihomo", "Clash/Mihomo"},
                                                       {"clash", "Clash/Mihomo"},
                                                       {"wireguard", "WireGuard"},
                                                       {"tailscale", "Tailscale"},
                                                       {"forticlient", "FortiClient"},
                                                       {"openvpn", "OpenVPN"},
                                                       {"surge", "Surge"},
                                                       {"sing-box", "sing-box"},
                                                       {"v2ray", "V2Ray"}}};

// What the classifier reads of the helper's status reply.
struct ZitiStatusSnapshot {
  // False when the reply could not be relied on; the other fields then keep their defaults, except
  // last_error, which may still be filled.
  bool complete = false;
  bool running = false;
  bool router_connected = false;
  std::uint64_t services_count = 0;
  // Three states: true, false, and empty when the helper gave null or no boolean. Empty means
  // unknown and must not be read as unhealthy.
  std::optional<bool> direct_dns_healthy;
  bool system_dns_configured = false;
  std::optional<std::string> last_error;
};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A member of another type counts as absent, which avoids the exception that get<std::string>()
// would throw on it.
std::optional<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A whole number of 0 or more (no fraction or exponent in the reply's text).
bool is_count(const Json& value) {
  // Signed integers are checked for a negative value before read_status converts them to unsigned,
  // where -1 would become a huge service count. 3 passes; 3.0 is a floating-point number and does
  // not.
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

bool bool_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// How much the reply must hold depends on "running". A stopped tunnel needs only that flag, so
// {"running":false} is complete with no router and 0 services. A running one must also carry the
// four members checked below with the right types, or the snapshot stays incomplete.
ZitiStatusSnapshot read_status(const Json& status) {
  ZitiStatusSnapshot snapshot;
  if (!status.is_object()) return snapshot;
  auto running = status.find("running");
  if (running == status.end() || !running->is_boolean()) return snapshot;
  if (running->get<bool>()) {
    auto has = [&status](const char* key, auto&& ok) {
      auto it = status.find(key);
      return it != status.end() && ok(*it);
    };
    // "dns_healthy" may be null but must be present: null says that the helper has no verdict,
    // whereas a missing member makes the reply incomplete.
    const bool valid = has("router_connected", [](const Json& v) { return v.is_boolean(); }) &&
                       has("services_count", [](const Json& v) { return is_count(v); }) &&
                       has("dns_healthy", [](const Json& v) { return v.is_null() || v.is_boolean(); }) &&
                       has("dns_ready_flushed", [](const Json& v) { return v.is_boolean(); });
    if (!valid) {
      // The helper's own error text is kept even here, as it may explain why the reply is
      // incomplete. The running flag is not copied, so later checks see a tunnel that is not
      // ready.
      snapshot.last_error = string_member(status, "last_error");
      return snapshot;
    }
  }
  snapshot.complete = true;
  snapshot.running = running->get<bool>();
  snapshot.router_connected = bool_member(status, "router_connected");
  // The type is tested again because a reply with running=false skips the validation above; an
  // unusable count then stays 0.
  if (auto count = status.find("services_count"); count != status.end() && is_count(*count)) {
    snapshot.services_count = count->get<std::uint64_t>();
  }
  if (auto dns = status.find("dns_healthy"); dns != status.end() && dns->is_boolean()) {
    snapshot.direct_dns_healthy = dns->get<bool>();
  }
  snapshot.system_dns_configured = bool_member(status, "dns_ready_flushed");
  snapshot.last_error = string_member(status, "last_error");
  return snapshot;
}

bool is_fake_ip(const IpAddress& address) {
  if (!address.is_v4()) return false;
  const auto bytes = address.to_v4().to_bytes();
  return bytes[0] == 198 && (bytes[1] == 18 || bytes[1] == 19);
}

bool is_tunnel_address(const IpAddress& address) {
  if (!address.is_v4()) return false;
  const auto bytes = address.to_v4().to_bytes();
  return bytes[0] == 100 && bytes[1] == 64 && bytes[2] == 10;
}

std::string trim_ascii_and_unicode(std::string_view line) {
  return std::string(trim_unicode_whitespace(line));
}

DiagnosticFinding finding(std::string_view code, std::string_view severity, std::string title,
                          std::string detail, std::string suggestion) {
  return DiagnosticFinding{std::string(code), std::string(severity), std::move(title), std::move(detail),
                           std::move(suggestion)};
}

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

}  // namespace

// Accepts any JSON value as helper_status, as read_status turns an unusable one into an incomplete
// snapshot. Optional evidence that is absent skips the checks that rest on it; empty address
// lists, in contrast, count as failed resolution in checks 5 and 10.
NetworkDiagnosticsReport classify_connection_failure(std::string_view failure_text, const Json& helper_status,
                                                     const NetworkProbeEvidence& evidence,
                                                     const ClassifierSettings& settings) {
  NetworkDiagnosticsReport report;
  report.platform = "windows";
  // Compacted to one line of at most 500 characters, because check 12 puts this text into a
  // finding.
  report.failure = normalize_diagnostic_text(failure_text);

  // Conflicting products.
  const std::string processes = ascii_lowercase(evidence.process_list);
  for (const auto& product : kProducts) {
    if (contains(processes, product.pattern)) report.detected_vpns.emplace_back(product.name);
  }
  // std::unique drops only neighbouring equals, so the names have to be sorted first.
  std::sort(report.detected_vpns.begin(), report.detected_vpns.end());
  report.detected_vpns.erase(std::unique(report.detected_vpns.begin(), report.detected_vpns.end()),
                             report.detected_vpns.end());
  const bool clash =
      std::any_of(report.detected_vpns.begin(), report.detected_vpns.end(),
                  [](const std::string& name) { return name == "Clash/Mihomo" || name == "Clash Verge"; });

  const ZitiStatusSnapshot status = read_status(helper_status);
  // Needs a live router connection, so that a count of 0 from a stopped or still connecting tunnel
  // is not blamed on the account's authorisation.
  const bool no_services = status.running && status.router_connected && status.services_count == 0;
  const bool not_ready = !status.complete || !status.router_connected || status.services_count == 0;
  // An empty optional compares unequal to false, so an unknown DNS state does not count as down.
  const bool direct_dns_down = status.direct_dns_healthy == false;
  const std::optional<std::string>& probes = evidence.windows_probes;
  // False for every text when no probe output exists, so callers need no check of their own.
  auto probes_hold = [&probes](std::string_view part) { return probes && contains(*probes, part); };

  auto& findings = report.findings;
  // 1. Helper status.
  if (!status.complete) {
    findings.push_back(finding(
        codes::kZitiStatusIncomplete, "warning", "Ziti 状态采集不完整",
        "helper 状态响应缺失必要字段或字段类型无效，因此当前诊断不能确认隧道、Router、服务或安全 DNS 状态。",
        "请重试诊断；如果仍然出现此提示，请导出完整诊断包交给技术支持检查 helper 版本、IPC "
        "和安全软件拦截。"));
  }
  // 2. Fake-IP answers.
  const bool public_fake =
      std::any_of(evidence.link_addresses.begin(), evidence.link_addresses.end(), is_fake_ip);
  const bool managed_fake =
      std::any_of(evidence.app_store_addresses.begin(), evidence.app_store_addresses.end(), is_fake_ip);
  if (public_fake || managed_fake) {
    const std::string name = public_fake && managed_fake ? "公网更新域名和 Ziti 内网域名"
                             : managed_fake              ? "Ziti 内网域名"
                                                         : "公网更新域名";
    std::string suggestion =
        clash ? "请打开 Clash Verge，将 +." + settings.managed_parent_domain + " 和 +." +
                    settings.link_service_domain + " 加入 fake-ip-filter；然后重新应用配置并重试。"
              : "请在当前代理软件中关闭这些域名的 Fake-IP，或把 " + settings.managed_parent_domain + "、" +
                    settings.link_service_domain + " 加入真实 DNS/排除列表后重试。";
    findings.push_back(finding(codes::kConflictFakeIp, "error", "检测到代理的 Fake-IP DNS 冲突",
                               name + "被解析到了 198.18.0.0/15 测试地址段，安全隧道无法获得真实地址。",
                               std::move(suggestion)));
  }
  // 3. Managed answers outside the tunnel network.
  if (!evidence.app_store_addresses.empty() &&
      !std::all_of(evidence.app_store_addresses.begin(), evidence.app_store_addresses.end(),
                   is_tunnel_address)) {
    findings.push_back(finding(codes::kManagedDnsOutsideTunnel, "error", "内网域名解析到了隧道外地址",
                               "Ziti 内网域名返回了 A/AAAA 记录，但没有任何地址属于 Corvane "
                               "隧道网段；代理、DNS 驱动或旧缓存可能覆盖了安全 DNS 结果。",
                               "请清理系统 DNS 缓存并检查代理、深信服等安全软件的 DNS "
                               "策略；完整诊断中的系统解析结果可供 IT 定位覆盖来源。"));
  }
  // 4. The route to the overlay DNS address.
  if (evidence.route_output) {
    const std::string route = ascii_lowercase(*evidence.route_output);
    // The tunnel's own names are looked for first and rule out a capture, even if another
    // product's name also appears in the output. The unspecific "utun" counts only when the
    // process list has shown a known product.
    const bool own = contains(route, "ziti") || contains(route, "corvane");
    const bool captured = !own && (contains(route, "mihomo") || contains(route, "clash") ||
                                   (contains(route, "utun") && !report.detected_vpns.empty()));
    if (captured) {
      findings.push_back(finding(codes::kConflictRouteCapture, "error", "另一个 VPN 正在接管 Ziti 地址段",
                                 "到 " + std::string(kOverlayDnsAddress) +
                                     " 的路由当前经过其他隧道，Ziti DNS 和内部服务可能无法到达。",
                                 clash ? "请在 Clash Verge 的 TUN 设置中排除 100.64.10.0/24，并将 "
                                         "ziti-edge-tunnel 和 Corvane Zuro 设为直连，然后重试。"
                                       : "请在现有 VPN 中为 100.64.10.0/24 配置分流或绕过规则后重试；Corvane "
                                         "Zuro 支持与其他 VPN 同时运行。"));
    }
  }
  // 5. The public link service.
  if (evidence.link_addresses.empty() || !evidence.link_port_443_reachable) {
    findings.push_back(
        finding(codes::kPublicServiceUnreachable, "error", "无法访问 Corvane 公网连接服务",
                "客户端无法解析或连接 " + settings.link_host + ":443，登录、注册和更新可能同时失败。",
                "请确认普通网页可以访问；若正在使用代理或企业 VPN，请将 " + settings.link_host +
                    " 设为直连后重试。"));
  }
  // The VPN service address of the settings.
  if (!evidence.service_endpoint.empty() && !evidence.service_port_reachable) {
    const std::string& endpoint = evidence.service_endpoint;
    findings.push_back(
        finding(codes::kVpnServiceUnreachable, "error", "无法连接 VPN 服务地址",
                evidence.service_addresses.empty()
                    ? "VPN 服务地址 " + endpoint + " 无法解析，设备注册、身份校验和应用列表等请求都无法发出。"
                    : "无法与 VPN 服务地址 " + endpoint +
                          " 建立 TCP 连接，设备注册、身份校验和应用列表等请求都会失败。",
                "请在“连接设置”中确认 VPN "
                "服务地址填写正确；地址无误时，请确认该服务正在运行，并让代理或防火墙允许直连 " +
                    endpoint + "。"));
  }
  // 6 to 9. Tunnel readiness.
  if (no_services) {
    findings.push_back(finding(codes::kNoAuthorizedServices, "error", "隧道已连接，但账号没有可用服务",
                               "已连接到 Ziti Router，但没有发现任何授权服务，这通常不是本地代理冲突。",
                               "请联系管理员检查当前账号、设备身份和服务策略授权。"));
  } else if (!not_ready) {
    if (direct_dns_down) {
      findings.push_back(finding(
          codes::kZitiDnsUnreachable, "error", "Ziti 已连接，但安全 DNS 不可达",
          "Router 和服务均已就绪，但无法访问 Ziti DNS " + std::string(kOverlayDnsAddress) + "。",
          "请检查其他 VPN 的 DNS 劫持和 TUN 排除设置；需要允许 100.64.10.0/24 由 Corvane Zuro 接管。"));
    }
    if (probes_hold("NRPT_EFFECTIVE=NONE") && probes_hold("SYSTEM_DNS=FAIL")) {
      findings.push_back(finding(
          codes::kWindowsNrptNotEffective, "error", "Windows 分流 DNS 规则未生效",
          "Ziti Router 和服务已经就绪，但 Windows 的有效 NRPT 中没有 Corvane 域名规则。",
          "请把完整诊断复制给技术支持；客户端已尝试安装官方 NRPT 规则，可能被组策略或安全软件阻止。"));
    }
    if (probes_hold("DIRECT_DNS=OK") && probes_hold("SYSTEM_DNS=FAIL")) {
      findings.push_back(finding(
          codes::kWindowsDnsInterception, "error", "隧道 DNS 正常，但 Windows 系统解析被拦截",
          "直接查询 Ziti DNS 成功，而系统解析同一域名失败；这通常是 DNS 驱动、组策略或企业安全客户端介入。",
          "优先检查诊断中的有效 NRPT、Corvane 接口 DNS 和 Sangfor 驱动状态，再由 IT 做针对性处置。"));
    }
  }
  // 10. A running Sangfor driver while a DNS problem is in view.
  if (probes && (evidence.app_store_addresses.empty() || direct_dns_down || probes_hold("SYSTEM_DNS=FAIL"))) {
    for (std::string_view line : split_support_lines(*probes)) {
      const std::string trimmed = ascii_lowercase(trim_ascii_and_unicode(line));
      if (trimmed.empty()) continue;
      // rfind with position 0 tests for a prefix without searching further. Both texts are lower
      // case because the line was lowered above.
      if (trimmed.rfind("driver=sangfor", 0) == 0 && contains(trimmed, "state=running")) {
        findings.push_back(finding(codes::kSangforDnsDriverActive, "info", "检测到企业 VPN 或安全网络驱动",
                                   "DNS 异常发生时，系统中仍有 Sangfor 内核驱动处于 "
                                   "Running。驱动存在本身不代表与 Corvane Zuro 不兼容，也不会直接阻止连接。",
                                   "请把完整诊断交给 IT 核对双方 DNS、路由和分流策略，并为 Corvane 域名及 "
                                   "100.64.10.0/24 配置兼容规则；不要自行删除驱动。"));
        // One finding is enough however many drivers run.
        break;
      }
    }
  }
  // 11. Collectors that did not answer.
  if (probes_hold("=UNAVAILABLE_OR_TIMEOUT")) {
    findings.push_back(
        finding(codes::kWindowsDiagnosticsIncomplete, "warning", "部分 Windows 网络诊断未完成",
                "至少一个系统诊断采集器超时或不可用，因此当前结果不能证明本机没有 DNS、驱动或策略冲突。",
                "请以管理员身份重新导出诊断；若仍出现此提示，请把日志包交给技术支持检查 PowerShell、WMI/CIM "
                "和安全软件拦截。"));
  }
  // 12. Nothing found.
  if (findings.empty()) {
    findings.push_back(finding(codes::kNoLocalConflictFound, "info", std::string(kNoConflictTitle),
                               report.failure.empty()
                                   ? "基础 DNS、路由和常见 VPN 检查没有发现确定冲突。"
                                   : "基础检查没有发现确定冲突。原始错误：" + report.failure,
                               "请重试一次；如果仍然失败，请把此诊断结果和设备短 ID 发给技术支持。"));
  }
  // 13. Only the controller port blocked.
  if (!evidence.link_addresses.empty() && evidence.link_port_443_reachable &&
      !evidence.link_port_1280_reachable) {
    std::erase_if(findings,
                  [](const DiagnosticFinding& f) { return f.code == codes::kNoLocalConflictFound; });
    findings.push_back(finding(codes::kZitiControllerPortBlocked, "error", "Ziti 控制器端口不可达",
                               settings.link_host + ":443 可以访问，但 Ziti 控制器使用的 " +
                                   settings.link_host + ":1280 无法建立 TCP 连接。",
                               "请让防火墙、代理、企业 VPN 和 TLS 检查策略允许 " + settings.link_host +
                                   ":1280/TCP 直连；仅放行 443 不能建立安全隧道。"));
  }

  report.public_dns = format_addresses(evidence.link_addresses);
  report.managed_dns = format_addresses(evidence.app_store_addresses);

  // Position decides, not severity: an incomplete status (a warning from check 1) becomes the
  // summary even if an error follows. With "info" findings only, the default stays.
  report.summary = std::string(kNoConflictTitle);
  for (const auto& f : findings) {
    if (f.severity == "warning" || f.severity == "error") {
      report.summary = f.title;
      break;
    }
  }

  auto& details = report.technical_details;
  if (status.complete) {
    details.push_back("Ziti running=" + bool_text(status.running));
    details.push_back("Ziti router_connected=" + bool_text(status.router_connected));
    details.push_back("Ziti services_count=" + std::to_string(status.services_count));
    details.push_back(
        std::string("Ziti direct_dns_healthy=") +
        (status.direct_dns_healthy ? (*status.direct_dns_healthy ? "Some(true)" : "Some(false)") : "None"));
    details.push_back("Ziti system_dns_configured=" + bool_text(status.system_dns_configured));
  } else {
    // The single line replaces the status values, which would otherwise show defaults as if the
    // helper had reported them.
    details.emplace_back("Ziti status=UNAVAILABLE_OR_INCOMPLETE");
  }
  if (status.last_error)
    details.push_back("Ziti last_error=" + normalize_diagnostic_text(*status.last_error));
  if (probes) {
    for (std::string_view line : split_support_lines(*probes)) {
      // Blank lines are dropped; each other line is compacted separately, so the 500-character
      // limit applies per line and not to the whole probe output.
      if (trim_ascii_and_unicode(line).empty()) continue;
      details.push_back(normalize_diagnostic_text(line));
    }
  }
  details.push_back("Public TCP 443 reachable=" + bool_text(evidence.link_port_443_reachable));
  details.push_back("Ziti controller TCP 1280 reachable=" + bool_text(evidence.link_port_1280_reachable));
  if (!evidence.service_endpoint.empty()) {
    std::string resolved;
    for (const std::string& address : format_addresses(evidence.service_addresses)) {
      resolved += (resolved.empty() ? "" : ",") + address;
    }
    // Two addresses appear as "resolved=a,b", no address as "resolved=none", which keeps a DNS
    // failure distinct from a refused connection.
    details.push_back("VPN service " + evidence.service_endpoint +
                      " resolved=" + (resolved.empty() ? "none" : resolved) +
                      " TCP reachable=" + bool_text(evidence.service_port_reachable));
  }

  if (evidence.route_output) report.route_detail = normalize_diagnostic_text(*evidence.route_output);
  return report;
}

}  // namespace corvane::client
