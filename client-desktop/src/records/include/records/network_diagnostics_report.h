// The connection-diagnosis report: compact as the diagnosis command's result, pretty (two-space
// indentation) in failure snapshots and the support bundle.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace corvane::client {

struct DiagnosticFinding {
  std::string code;
  std::string severity;
  std::string title;
  std::string detail;
  std::string suggestion;

  friend bool operator==(const DiagnosticFinding&, const DiagnosticFinding&) = default;
};

struct NetworkDiagnosticsReport {
  std::string platform;
  std::string summary;
  std::string failure;
  std::vector<std::string> detected_vpns;
  std::vector<std::string> public_dns;
  std::vector<std::string> managed_dns;
  std::optional<std::string> route_detail;
  std::vector<std::string> technical_details;
  std::vector<DiagnosticFinding> findings;

  friend bool operator==(const NetworkDiagnosticsReport&, const NetworkDiagnosticsReport&) = default;
};

OrderedJson diagnostic_finding_to_json(const DiagnosticFinding& finding);
OrderedJson network_diagnostics_report_to_json(const NetworkDiagnosticsReport& report);
std::string serialize_network_diagnostics_report(const NetworkDiagnosticsReport& report);
// Appends the pretty form to `out`.
void write_network_diagnostics_report_pretty(const NetworkDiagnosticsReport& report, std::string& out);

}  // namespace corvane::client
