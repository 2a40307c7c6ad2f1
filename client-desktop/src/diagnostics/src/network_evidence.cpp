/*
 * Gathers network facts about a failed connection and turns them into a classified report.
 * collect_network_evidence builds a key from the app settings, reuses a recent cached result for
 * that key or passes a gate to run the probes, then asks the helper for its status and calls the
 * classifier. The probes run concurrently as Asio coroutines under one time budget, and running
 * out of it gives a placeholder result. The evidence cache sits in AppState behind its own lock,
 * while the settings and timings overrides share a mutex here.
 */
#include "diagnostics/network_evidence.h"

#include <mutex>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_config/runtime_config.h"
#include "app_context/app_context.h"
#include "base/utf8.h"
#include "diagnostics/network_probes.h"
#include "diagnostics/probe_runner.h"
#include "diagnostics/probe_scripts.h"
#include "files/logging.h"
#include "helper_client/helper_pipe_client.h"
#include "helper_client/helper_replies.h"
#include "net/url.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "corvane_vpn_client::diagnostics";
constexpr std::size_t kFailureTextLimit = 1024;

// Guards both overrides below; readers copy the value out while they hold it.
std::mutex g_overrides_mutex;
std::optional<DiagnosticsSettings> g_settings_override;
std::optional<DiagnosticsTimings> g_timings_override;

// The domain without its first label ("zt.corvane.example" -> "corvane.example"); a name of at
// most two labels stays as it is.
std::string parent_domain(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || name.find('.', dot + 1) == std::string_view::npos)
    return std::string(name);
  return std::string(name.substr(dot + 1));
}

struct LinkEvidence {
  std::vector<IpAddress> addresses;
  bool port_443 = false;
  bool port_1280 = false;
};

// The host is taken by value because an Asio awaitable does not run until it is awaited, when a
// referenced argument could already be gone.
asio::awaitable<LinkEvidence> probe_link_service(std::string host, std::chrono::milliseconds attempt_limit) {
  LinkEvidence link;
  link.addresses = co_await resolve_host_addresses(host);
  auto web = probe_tcp_reachable(link.addresses, kLinkServicePort, attempt_limit);
  auto controller = probe_tcp_reachable(link.addresses, kControllerPort, attempt_limit);
  // Both port probes start here, not where they were created, and run side by side, so the step
  // takes about as long as the slower one.
  auto [web_ok, controller_ok] = co_await (std::move(web) && std::move(controller));
  link.port_443 = web_ok;
  link.port_1280 = controller_ok;
  co_return link;
}

struct ServiceEvidence {
  std::string endpoint;
  std::vector<IpAddress> addresses;
  bool reachable = false;
};

// The configured VPN service address: its host's addresses and a TCP connection to its port.
asio::awaitable<ServiceEvidence> probe_service_address(std::string address,
                                                       std::chrono::milliseconds attempt_limit) {
  ServiceEvidence service;
  std::optional<ServiceEndpoint> endpoint = service_endpoint_of(address);
  // An address that does not parse gives no endpoint text, no addresses and reachable = false,
  // without any network work.
  if (!endpoint) co_return service;
  service.endpoint = endpoint->text;
  service.addresses = co_await resolve_host_addresses(endpoint->host);
  service.reachable = co_await probe_tcp_reachable(service.addresses, endpoint->port, attempt_limit);
  co_return service;
}

asio::awaitable<std::string> run_collector(Collector collector) {
  std::string raw = co_await run_probe_command(probe_powershell_program(),
                                               powershell_probe_args(collector.script), collector.time_limit);
  co_return complete_collector_output(collector.name, collector.keys, raw);
}

asio::awaitable<std::optional<std::string>> run_windows_collectors(DnsProbeScripts scripts,
                                                                   DiagnosticsTimings timings) {
  std::vector<Collector> collectors = diagnosis_collectors(scripts);
  // These indexes need diagnosis_collectors to return at least four entries; the fourth gets its
  // own limit.
  collectors[0].time_limit = timings.command_limit;
  collectors[1].time_limit = timings.command_limit;
  collectors[2].time_limit = timings.command_limit;
  collectors[3].time_limit = timings.drivers_limit;
  auto nrpt = run_collector(collectors[0]);
  auto interface = run_collector(collectors[1]);
  auto resolver = run_collector(collectors[2]);
  auto drivers = run_collector(collectors[3]);
  auto texts =
      co_await (std::move(nrpt) && std::move(interface) && std::move(resolver) && std::move(drivers));
  std::string joined;
  // Keeps the non-blank outputs, one after another on new lines: "A ", "", " B" and "" give A and
  // B on two lines, with no empty lines between them.
  auto add = [&joined](const std::string& text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return;
    if (!joined.empty()) joined.push_back('\n');
    joined += trimmed;
  };
  add(std::get<0>(texts));
  add(std::get<1>(texts));
  add(std::get<2>(texts));
  add(std::get<3>(texts));
  if (joined.empty()) co_return std::nullopt;
  co_return joined;
}

asio::awaitable<std::optional<std::string>> probe_route(std::chrono::milliseconds limit) {
  std::string raw = co_await run_probe_command(
      probe_powershell_program(), powershell_probe_args(std::string(route_probe_script())), limit);
  const std::string_view trimmed = trim_unicode_whitespace(raw);
  if (trimmed.empty()) co_return std::nullopt;
  co_return std::string(trimmed);
}

asio::awaitable<std::string> list_processes(std::chrono::milliseconds limit) {
  // The switches ask tasklist for CSV rows without the header row.
  std::vector<std::string> args{"/FO", "CSV", "/NH"};
  co_return co_await run_probe_command(probe_tasklist_program(), std::move(args), limit);
}

asio::awaitable<NetworkProbeEvidence> run_all_probes(EvidenceKey key) {
  // Settings and timings are copied once at the start, so an override changed during the run
  // cannot mix old and new values between these probes.
  const DiagnosticsSettings settings = diagnostics_settings();
  const DiagnosticsTimings timings = diagnostics_timings();
  const std::string domain = normalize_managed_domain(key.managed_domain, settings.default_managed_domain);
  const DnsProbeScripts scripts = build_dns_probe_scripts(domain, settings.default_managed_domain);
  auto link = probe_link_service(settings.link_host, timings.tcp_attempt_limit);
  auto service = probe_service_address(std::move(key.service_address), timings.tcp_attempt_limit);
  auto app_store = resolve_host_addresses(std::string(kAppStoreProbeHostPrefix) + domain);
  auto processes = list_processes(timings.command_limit);
  auto route = probe_route(timings.command_limit);
  auto windows = run_windows_collectors(scripts, timings);
  // The result tuple follows the order of this expression, not that of the declarations above:
  // service is created second but is element 5. Reordering the operands means changing the
  // std::get indexes below.
  auto results = co_await (std::move(link) && std::move(app_store) && std::move(processes) &&
                           std::move(route) && std::move(windows) && std::move(service));
  NetworkProbeEvidence evidence;
  LinkEvidence& link_result = std::get<0>(results);
  evidence.link_addresses = std::move(link_result.addresses);
  evidence.link_port_443_reachable = link_result.port_443;
  evidence.link_port_1280_reachable = link_result.port_1280;
  evidence.app_store_addresses = std::move(std::get<1>(results));
  evidence.process_list = std::move(std::get<2>(results));
  evidence.route_output = std::move(std::get<3>(results));
  evidence.windows_probes = std::move(std::get<4>(results));
  ServiceEvidence& service_result = std::get<5>(results);
  evidence.service_endpoint = std::move(service_result.endpoint);
  evidence.service_addresses = std::move(service_result.addresses);
  evidence.service_port_reachable = service_result.reachable;
  co_return evidence;
}

asio::awaitable<Json> query_helper_status() {
  auto reply = co_await helper_ipc_request("ziti_status");
  if (!reply) co_return Json(nullptr);
  // The false argument turns off parse exceptions, so malformed text comes back as a discarded
  // value. It ends as JSON null, just like a failed request, and the classifier cannot tell the
  // two apart.
  Json parsed = Json::parse(*reply, nullptr, false);
  if (parsed.is_discarded()) co_return Json(nullptr);
  co_return parsed;
}

}  // namespace

DiagnosticsSettings diagnostics_settings() {
  {
    // The lock ends with this block, so the defaults below are built without it. An override
    // replaces the settings as a whole, not field by field.
    std::lock_guard lock(g_overrides_mutex);
    if (g_settings_override) return *g_settings_override;
  }
  DiagnosticsSettings settings;
  settings.link_host = std::string(update_host());
  settings.default_managed_domain = std::string(built_in_defaults().managed_domain);
  // The classifier fields are derived from the two values set above, so those have to be filled in
  // first.
  settings.classifier.link_host = settings.link_host;
  settings.classifier.managed_parent_domain = parent_domain(settings.default_managed_domain);
  settings.classifier.link_service_domain = parent_domain(settings.link_host);
  return settings;
}

void set_diagnostics_settings_for_testing(std::optional<DiagnosticsSettings> settings) {
  std::lock_guard lock(g_overrides_mutex);
  g_settings_override = std::move(settings);
}

DiagnosticsTimings diagnostics_timings() {
  std::lock_guard lock(g_overrides_mutex);
  return g_timings_override.value_or(DiagnosticsTimings{});
}

void set_diagnostics_timings_for_testing(std::optional<DiagnosticsTimings> timings) {
  std::lock_guard lock(g_overrides_mutex);
  g_timings_override = timings;
}

std::optional<ServiceEndpoint> service_endpoint_of(std::string_view address) {
  auto url = net::parse_http_url(trim_unicode_whitespace(address));
  if (!url) return std::nullopt;
  ServiceEndpoint endpoint;
  endpoint.host = url->host;
  endpoint.port = url->port_or_default();
  // An IPv6 host is put in brackets so that its colons are not taken for the port separator: host
  // ::1 with port 8443 gives [::1]:8443.
  endpoint.text =
      (url->host_is_ipv6() ? "[" + url->host + "]" : url->host) + ":" + std::to_string(endpoint.port);
  return endpoint;
}

std::optional<NetworkProbeEvidence> lookup_cached_evidence(AppState& state, const EvidenceKey& key) {
  auto guard = state.diagnostic_evidence.lock_recovering();
  if (guard.recovered()) {
    log_error(kLogTarget, "recovering poisoned diagnostic evidence cache",
              {text_field("error", kPoisonedLockText)});
  }
  const std::shared_ptr<DiagnosticEvidence>& entry = *guard;
  if (!entry) return std::nullopt;
  const Clock::time_point now = Clock::now();
  // The cache holds a single entry, so evidence for another domain or service address is a miss,
  // as is a capture time later than now.
  if (now < entry->captured_at || entry->key != key) return std::nullopt;
  // An age equal to the limit is still a hit. The cache lock is held while diagnostics_timings
  // takes the overrides mutex, so code holding that mutex must not take the cache lock.
  if (now - entry->captured_at > diagnostics_timings().cache_max_age) return std::nullopt;
  return entry->evidence;
}

void record_diagnostic_evidence(AppState& state, const EvidenceKey& key,
                                const NetworkProbeEvidence& evidence) {
  // Built before the lock is taken to keep the locked part short. The age counts from here, after
  // the probes have finished, not from their start.
  auto entry = std::make_shared<DiagnosticEvidence>(DiagnosticEvidence{key, evidence, Clock::now()});
  auto guard = state.diagnostic_evidence.lock_recovering();
  if (guard.recovered()) {
    log_error(kLogTarget, "recovering poisoned diagnostic evidence cache for publish",
              {text_field("error", kPoisonedLockText)});
  }
  *guard = std::move(entry);
}

asio::awaitable<NetworkProbeEvidence> gather_network_evidence(EvidenceKey key) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer budget(executor, diagnostics_timings().collection_budget);
  auto probes = run_all_probes(std::move(key));
  auto expired = budget.async_wait(asio::as_tuple(asio::use_awaitable));
  // Whichever side finishes first cancels the other, and the expression resumes only when both
  // have ended. The call can therefore outlast the budget by the time the probes need to stop.
  auto outcome = co_await (std::move(probes) || std::move(expired));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  // Answers that single probes had already obtained are lost here; only the time-out text is
  // filled in and the other fields keep their defaults.
  NetworkProbeEvidence timed_out;
  timed_out.windows_probes = std::string(kGlobalTimeoutProbes);
  co_return timed_out;
}

asio::awaitable<Result<std::pair<NetworkDiagnosticsReport, std::string>>> collect_network_evidence(
    std::shared_ptr<AppState> state, std::string failure) {
  const std::string failure_text = sanitize_helper_text(failure, kFailureTextLimit);
  EvidenceKey key;
  // Without readable settings the key keeps its default values and the collection still goes
  // ahead.
  if (state->settings) {
    if (auto settings = read_app_settings(state->settings)) {
      key.managed_domain = settings->managed_domain;
      key.service_address = settings->provision_api_url;
    }
  }
  std::optional<NetworkProbeEvidence> evidence = lookup_cached_evidence(*state, key);
  if (!evidence) {
    const DiagnosticsTimings timings = diagnostics_timings();
    // Only a cache miss queues here, so callers with a usable cached result do not wait for a
    // running collection. The deadline bounds the queueing, not the probes.
    Gate::Acquired acquired =
        co_await state->diagnostics_gate->acquire_until(Clock::now() + timings.gate_wait);
    if (acquired.outcome != Gate::Outcome::acquired) {
      co_return Error(
          "Network diagnostics are still busy after " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timings.gate_wait).count()) +
          " seconds");
    }
    // Another caller may have stored evidence for this key while this one waited at the gate.
    // Without the second lookup, queued callers would repeat the same probes one after another.
    evidence = lookup_cached_evidence(*state, key);
    if (!evidence) {
      NetworkProbeEvidence gathered = co_await gather_network_evidence(key);
      // Stored before the permit is released, so the next caller through the gate finds it.
      record_diagnostic_evidence(*state, key, gathered);
      evidence = std::move(gathered);
    }
    acquired.permit.release();
  }
  // Asked on each call, even after a cache hit, so the helper status can be newer than the
  // evidence it is classified with.
  Json status = co_await query_helper_status();
  NetworkDiagnosticsReport report =
      classify_connection_failure(failure_text, status, *evidence, diagnostics_settings().classifier);
  co_return std::make_pair(std::move(report), std::move(key.managed_domain));
}

}  // namespace corvane::client
