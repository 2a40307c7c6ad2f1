// The evidence collection of a connection diagnosis and its report.
//
// `collect_network_evidence` gathers the evidence (the link service host's addresses and its
// ports 443 and 1280, the configured VPN service address's host and port, the application-store
// API host's addresses, the process list, the route to the overlay DNS address and the four
// Windows collectors), asks the helper for "ziti_status" and classifies. Collections are shared:
// `AppState::diagnostics_gate` admits one at a time (waiters give up after 15 seconds with
// "Network diagnostics are still busy after 15 seconds"), and `AppState::diagnostic_evidence`
// keeps the last evidence, reusable for 5 seconds by a caller with the same managed-domain and
// service-address settings (the cache key). The probes run under one budget of 15 seconds; a
// collection that runs out of it yields the evidence "DIAGNOSTIC_PROBES=GLOBAL_TIMEOUT" and
// nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "base/result.h"
#include "diagnostics/connection_classifier.h"
#include "diagnostics/diagnosis_report.h"

namespace corvane::client {

inline constexpr std::string_view kGlobalTimeoutProbes = "DIAGNOSTIC_PROBES=GLOBAL_TIMEOUT";
inline constexpr std::uint16_t kLinkServicePort = 443;
inline constexpr std::uint16_t kControllerPort = 1280;

// The settings a collection probes for, exactly as read (either possibly empty).
struct EvidenceKey {
  std::string managed_domain;
  std::string service_address;  // AppSettings::provision_api_url
  friend bool operator==(const EvidenceKey&, const EvidenceKey&) = default;
};

// One cache entry of AppState::diagnostic_evidence.
struct DiagnosticEvidence {
  EvidenceKey key;
  NetworkProbeEvidence evidence;
  std::chrono::steady_clock::time_point captured_at;
};

// The deployment's names of the diagnosis.
struct DiagnosticsSettings {
  std::string link_host;               // the public link service host (also the update host)
  std::string default_managed_domain;  // used when the setting is empty or invalid
  ClassifierSettings classifier;
};
// The build's settings: the update host, the default managed domain, and the advice domains
// derived from them (each without its first label).
DiagnosticsSettings diagnostics_settings();
void set_diagnostics_settings_for_testing(std::optional<DiagnosticsSettings> settings);

struct DiagnosticsTimings {
  std::chrono::milliseconds gate_wait{15000};
  std::chrono::milliseconds collection_budget{15000};
  std::chrono::milliseconds cache_max_age{5000};
  std::chrono::milliseconds tcp_attempt_limit{2000};
  std::chrono::milliseconds command_limit{4000};
  std::chrono::milliseconds drivers_limit{10000};
};
DiagnosticsTimings diagnostics_timings();
void set_diagnostics_timings_for_testing(std::optional<DiagnosticsTimings> timings);

// The evidence of a cache hit (same key, at most the cache age old), or nothing.
std::optional<NetworkProbeEvidence> lookup_cached_evidence(AppState& state, const EvidenceKey& key);
void record_diagnostic_evidence(AppState& state, const EvidenceKey& key,
                                const NetworkProbeEvidence& evidence);

// Where an http(s) service address connects: its host and port (the scheme's when none is
// written) and their text "host:port" (an IPv6 host in brackets); nothing when the address is not
// usable (blank, not http or https, no host).
struct ServiceEndpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string text;
};
std::optional<ServiceEndpoint> service_endpoint_of(std::string_view address);

// Runs the probes once (no gate, no cache) under the collection budget.
boost::asio::awaitable<NetworkProbeEvidence> gather_network_evidence(EvidenceKey key);

// The report and the managed-domain key it was collected for, or the busy error.
boost::asio::awaitable<Result<std::pair<NetworkDiagnosticsReport, std::string>>> collect_network_evidence(
    std::shared_ptr<AppState> state, std::string failure);

}  // namespace corvane::client
