// The connection-failure classifier: a pure function from the failure text, the helper's status
// reply and the network evidence to the `NetworkDiagnosticsReport` (findings with stable codes
// and Chinese texts, the summary, the detected VPN and proxy products, the DNS answers, the
// route and the technical detail lines for support staff). It reads no clock, does no input or
// output and never fails.
//
// Registration, identity checks and the application list go to the VPN service address of the
// settings, not to the link service host; when that address was probed and does not answer, the
// report names it ("VPN_SERVICE_UNREACHABLE", right after the link service's own check), so that
// a failure there is not summarised as a problem of the link host.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "diagnostics/diagnosis_report.h"

namespace corvane::client {

// The deployment's names the classifier needs: the public link service host (probed on ports 443
// and 1280) and the two domains that only appear in advice texts.
struct ClassifierSettings {
  std::string link_host;
  std::string managed_parent_domain;  // the parent domain of the managed network's DNS suffix
  std::string link_service_domain;    // the public domain the link host lives under
};

// The finding codes.
namespace finding_codes {
inline constexpr std::string_view kZitiStatusIncomplete = "ZITI_STATUS_INCOMPLETE";
inline constexpr std::string_view kConflictFakeIp = "CONFLICT_FAKE_IP";
inline constexpr std::string_view kManagedDnsOutsideTunnel = "MANAGED_DNS_OUTSIDE_TUNNEL";
inline constexpr std::string_view kConflictRouteCapture = "CONFLICT_ROUTE_CAPTURE";
inline constexpr std::string_view kPublicServiceUnreachable = "PUBLIC_SERVICE_UNREACHABLE";
// The VPN service address of the settings (NetworkProbeEvidence::service_endpoint) does not
// resolve or does not accept a TCP connection.
inline constexpr std::string_view kVpnServiceUnreachable = "VPN_SERVICE_UNREACHABLE";
inline constexpr std::string_view kNoAuthorizedServices = "NO_AUTHORIZED_SERVICES";
inline constexpr std::string_view kZitiDnsUnreachable = "ZITI_DNS_UNREACHABLE";
inline constexpr std::string_view kWindowsNrptNotEffective = "WINDOWS_NRPT_NOT_EFFECTIVE";
inline constexpr std::string_view kWindowsDnsInterception = "WINDOWS_DNS_INTERCEPTION";
inline constexpr std::string_view kSangforDnsDriverActive = "SANGFOR_DNS_DRIVER_ACTIVE";
inline constexpr std::string_view kWindowsDiagnosticsIncomplete = "WINDOWS_DIAGNOSTICS_INCOMPLETE";
inline constexpr std::string_view kNoLocalConflictFound = "NO_LOCAL_CONFLICT_FOUND";
inline constexpr std::string_view kZitiControllerPortBlocked = "ZITI_CONTROLLER_PORT_BLOCKED";
}  // namespace finding_codes

// `helper_status` is the helper's "ziti_status" reply as JSON, or null when none was usable.
NetworkDiagnosticsReport classify_connection_failure(std::string_view failure, const Json& helper_status,
                                                     const NetworkProbeEvidence& evidence,
                                                     const ClassifierSettings& settings);

}  // namespace corvane::client
