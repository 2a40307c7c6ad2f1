#include "diagnostics/diagnosis_report.h"

namespace corvane::client {

OrderedJson report_to_json(const NetworkDiagnosticsReport& report) {
  OrderedJson findings = OrderedJson::array();
  for (const auto& finding : report.findings) {
    OrderedJson item = OrderedJson::object();
    item["code"] = finding.code;
    item["severity"] = finding.severity;
    item["title"] = finding.title;
    item["detail"] = finding.detail;
    item["suggestion"] = finding.suggestion;
    findings.push_back(std::move(item));
  }
  OrderedJson json = OrderedJson::object();
  json["platform"] = report.platform;
  json["summary"] = report.summary;
  json["failure"] = report.failure;
  json["detected_vpns"] = report.detected_vpns;
  json["public_dns"] = report.public_dns;
  json["managed_dns"] = report.managed_dns;
  json["route_detail"] = json_or_null(report.route_detail);
  json["technical_details"] = report.technical_details;
  json["findings"] = std::move(findings);
  return json;
}

std::string report_to_pretty_json(const NetworkDiagnosticsReport& report) {
  return to_pretty_json(report_to_json(report));
}

std::vector<std::string> format_addresses(const std::vector<IpAddress>& addresses) {
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const auto& address : addresses) texts.push_back(address.to_string());
  return texts;
}

}  // namespace corvane::client
