/*
 * Gives a report as a JSON value or as indented text, both through the shared report writers, and
 * turns addresses into text in their given order with duplicates kept.
 */
#include "diagnostics/diagnosis_report.h"

namespace corvane::client {

OrderedJson report_to_json(const NetworkDiagnosticsReport& report) {
  return network_diagnostics_report_to_json(report);
}

std::string report_to_pretty_json(const NetworkDiagnosticsReport& report) {
  std::string out;
  write_network_diagnostics_report_pretty(report, out);
  return out;
}

std::vector<std::string> format_addresses(const std::vector<IpAddress>& addresses) {
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const auto& address : addresses) texts.push_back(address.to_string());
  return texts;
}

}  // namespace corvane::client
