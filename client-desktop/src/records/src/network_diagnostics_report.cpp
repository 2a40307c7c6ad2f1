/*
 * Writes a NetworkDiagnosticsReport as JSON, either compact or indented. Both forms start from the
 * same object, so keys, order and null handling cannot differ between them. The keys here are
 * snake_case and appear in the order they are assigned.
 */
#include "records/network_diagnostics_report.h"

namespace corvane::client {

OrderedJson diagnostic_finding_to_json(const DiagnosticFinding& finding) {
  OrderedJson json = OrderedJson::object();
  json["code"] = finding.code;
  json["severity"] = finding.severity;
  json["title"] = finding.title;
  json["detail"] = finding.detail;
  json["suggestion"] = finding.suggestion;
  return json;
}

OrderedJson network_diagnostics_report_to_json(const NetworkDiagnosticsReport& report) {
  OrderedJson json = OrderedJson::object();
  json["platform"] = report.platform;
  json["summary"] = report.summary;
  json["failure"] = report.failure;
  json["detected_vpns"] = report.detected_vpns;
  json["public_dns"] = report.public_dns;
  json["managed_dns"] = report.managed_dns;
  // An unset route stays in the output as null, so the key is present in every report.
  json["route_detail"] = json_or_null(report.route_detail);
  json["technical_details"] = report.technical_details;
  // Starting from an explicit array makes a report without findings write [] here.
  OrderedJson findings = OrderedJson::array();
  for (const auto& finding : report.findings) findings.push_back(diagnostic_finding_to_json(finding));
  json["findings"] = std::move(findings);
  return json;
}

std::string serialize_network_diagnostics_report(const NetworkDiagnosticsReport& report) {
  return to_compact_json(network_diagnostics_report_to_json(report));
}

// Adds the indented text after whatever out already holds; the caller clears it first if only the
// report is wanted.
void write_network_diagnostics_report_pretty(const NetworkDiagnosticsReport& report, std::string& out) {
  write_pretty_json(network_diagnostics_report_to_json(report), out);
}

}  // namespace corvane::client
