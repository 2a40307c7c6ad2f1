/*
 * Runs a support export from the request to its completion event. The coroutine gathers network
 * evidence, runs ten PowerShell sections together, redacts the report and hands the slow file work
 * to a blocking job. One gate in AppState covers the whole export, and a second, process-wide one
 * is passed on to the job. Once evidence has been collected, the outcome is emitted as an event
 * and also returned; a busy export gate or failed evidence collection returns an error without an
 * event.
 */
#include "diagnostics/support_export.h"

#include <chrono>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/blocking.h"
#include "app/client_events.h"
#include "app/gate.h"
#include "app_context/app_context.h"
#include "base/rfc3339.h"
#include "base/utf8.h"
#include "diagnostics/failure_history.h"
#include "diagnostics/network_evidence.h"
#include "diagnostics/probe_runner.h"
#include "diagnostics/probe_scripts.h"
#include "diagnostics/support_bundle.h"
#include "diagnostics/support_text.h"
#include "files/logging.h"
#include "helper_client/device_identity.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "corvane_vpn_client::diagnostics";
// The note below tells the reader 3 seconds, so change both together.
constexpr std::chrono::milliseconds kSnapshotWait = 3000ms;
constexpr std::string_view kFailureHistoryNote =
    "\r\n===== FAILURE HISTORY =====\r\n后台故障快照在 3 "
    "秒内未完成；本诊断包可能缺少刚刚发生的失败记录。\r\n";

// Created on first use and deliberately not destroyed, so a job still running while the process
// exits does not meet a destroyed gate.
std::shared_ptr<Gate>& job_permit() {
  static auto* gate = new std::shared_ptr<Gate>(Gate::create());
  return *gate;
}

std::string utc_now_text() {
  return format_rfc3339(UtcInstant::now(), Rfc3339Fraction::kAuto, Rfc3339Zone::kPlusZero);
}

// The blocking export job: waits for pending snapshots, then writes the archive.
Result<std::string> run_support_export_job(std::string windows_text, const std::string& report_json) {
  // A timeout does not stop the export; the archive is written with a note that recent failures
  // may be absent.
  if (!wait_pending_failure_snapshots(kSnapshotWait)) {
    log_warn(kLogTarget, "timed out waiting for pending failure snapshots before export");
    windows_text += kFailureHistoryNote;
  }
  std::string metadata;
  try {
    // Exceptions are turned into an Error here, so the caller gets this failure through the Result
    // like the others.
    metadata = build_diagnostics_metadata_json();
  } catch (const std::exception& e) {
    return Error(std::string("无法生成诊断元数据：") + e.what());
  }
  const std::filesystem::path preferred = preferred_export_path();
  // Derived from the preferred path already chosen, because asking for that path again would give
  // a new file name.
  const std::filesystem::path fallback = fallback_export_path(preferred);
  CORVANE_TRY(std::filesystem::path written,
              write_support_bundle(preferred, fallback, report_json, metadata, windows_text));
  // The path goes into a JSON payload, so bytes that are not valid UTF-8 must be replaced first.
  return to_valid_utf8(written.string());
}

// Built outside the coroutine (a lambda made inside one is a form GCC 12 miscompiles).
BlockingCall<Result<std::string>> start_export_job(std::string windows_text, std::string report_json,
                                                   Gate::Permit permit) {
  // The permit goes to the blocking call and does not stay in the coroutine. The lambda is mutable
  // so that it can move the captured text out.
  return start_blocking_with<Result<std::string>>(
      [windows_text = std::move(windows_text), report_json = std::move(report_json)]() mutable {
        return run_support_export_job(std::move(windows_text), report_json);
      },
      std::move(permit));
}

// Needs at least ten sections, since the indexes are fixed; a section added to support_sections
// must be added here too, or it is not run. The list is taken by value so that its strings live in
// the coroutine frame while the sections run.
asio::awaitable<std::string> run_sections(std::vector<std::pair<std::string, std::string>> sections) {
  auto s0 = run_support_section(sections[0].first, sections[0].second);
  auto s1 = run_support_section(sections[1].first, sections[1].second);
  auto s2 = run_support_section(sections[2].first, sections[2].second);
  auto s3 = run_support_section(sections[3].first, sections[3].second);
  auto s4 = run_support_section(sections[4].first, sections[4].second);
  auto s5 = run_support_section(sections[5].first, sections[5].second);
  auto s6 = run_support_section(sections[6].first, sections[6].second);
  auto s7 = run_support_section(sections[7].first, sections[7].second);
  auto s8 = run_support_section(sections[8].first, sections[8].second);
  auto s9 = run_support_section(sections[9].first, sections[9].second);
  // Nothing starts until this await, which runs the ten together. The results come back in operand
  // order, so the text follows the section order whichever finishes first. An exception from one
  // cancels the others.
  auto texts = co_await (std::move(s0) && std::move(s1) && std::move(s2) && std::move(s3) && std::move(s4) &&
                         std::move(s5) && std::move(s6) && std::move(s7) && std::move(s8) && std::move(s9));
  // Taken after the last section has finished, so it marks the end of collection.
  std::string joined = "COLLECTED_AT=" + utc_now_text() + "\r\n";
  std::apply([&joined](const auto&... text) { ((joined += text), ...); }, texts);
  co_return joined;
}

// Both path and error are present in the payload and exactly one of them is null, so a listener
// can test either.
OrderedJson completion_payload(const std::string& request_id, const Result<std::string>& result) {
  OrderedJson payload = OrderedJson::object();
  payload["request_id"] = request_id;
  payload["path"] = result ? OrderedJson(*result) : OrderedJson(nullptr);
  payload["error"] = result ? OrderedJson(nullptr) : OrderedJson(result.error().message());
  return payload;
}

}  // namespace

// Both hosts are inserted without escaping, the probe host inside single quotes and the link host
// as a bare argument, so callers must pass plain host names.
std::vector<std::pair<std::string, std::string>> support_sections(std::string_view probe_host,
                                                                  std::string_view link_host) {
  const std::string host(link_host);
  const std::string probe(probe_host);
  // In the port section, a failed or empty Get-NetTCPConnection leads to parsing netstat output,
  // where the process id is the last column of a LISTENING line. Each owner is then looked up in
  // its own try, so one that has exited does not hide the rest.
  return {
      {"WINDOWS", "Get-CimInstance Win32_OperatingSystem | Select-Object Caption,Version,BuildNumber"},
      {"HELPER SERVICE AND UPDATE STATE",
       "$service=Get-CimInstance Win32_Service -Filter \"Name='CorvaneVPNHelper'\"; "
       "$service | Select-Object Name,State,StartMode,ExitCode,ProcessId,PathName; 'UPDATE ARTIFACTS'; "
       "Get-ChildItem 'C:\\ProgramData\\corvane-vpn\\bin' -Force | Where-Object {$_.Name -eq "
       "'.corvane-component-update.json' -or $_.Name -eq '.corvane-component-update.writing' -or $_.Name "
       "-like "
       "'.*.installing' -or $_.Name -like '.*.previous'} | Select-Object Name,Length,LastWriteTimeUtc"},
      {"NRPT",
       "'EFFECTIVE'; Get-DnsClientNrptPolicy -Effective | Format-List Namespace,NameServers,Comment; "
       "'CONFIGURED'; "
       "Get-DnsClientNrptRule | Format-List Namespace,NameServers,DisplayName,Comment"},
      {"IP CONFIGURATION AND ROUTES",
       "Get-NetIPConfiguration | Format-List "
       "InterfaceAlias,InterfaceIndex,IPv4Address,IPv4DefaultGateway,DNSServer; "
       "'NETWORK PROFILES'; Get-NetConnectionProfile | Format-List "
       "InterfaceAlias,NetworkCategory,IPv4Connectivity,IPv6Connectivity; 'ROUTE TO ZITI DNS'; Find-NetRoute "
       "-RemoteIPAddress 100.64.10.2 | Format-List *"},
      {"SYSTEM PROXY",
       "netsh winhttp show proxy; Get-ItemProperty "
       "'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings' | Select-Object "
       "ProxyEnable,ProxyServer,AutoConfigURL"},
      {"ZITI PROCESSES AND LLM PORT",
       "Get-Process | Where-Object {$_.Name -match 'corvane|ziti'} | Select-Object Name,Id,Path; 'LLM PORT "
       "OWNER'; "
       "$owners=@(); try { $owners=@(Get-NetTCPConnection -State Listen -LocalPort 17631 -ErrorAction Stop); "
       "$owners | Select-Object LocalAddress,LocalPort,OwningProcess } catch { "
       "\"GET_NET_TCP_CONNECTION_ERROR=$($_.Exception.Message)\" }; $ownerPids=@($owners | ForEach-Object { "
       "$_.OwningProcess }); if($ownerPids.Count -eq 0){ 'NETSTAT FALLBACK'; $lines=@(netstat.exe -ano -p "
       "tcp 2>&1 "
       "| Where-Object { $_ -match '^\\s*TCP\\s+\\S+:17631\\s+\\S+\\s+LISTENING\\s+\\d+\\s*$' }); $lines; "
       "$ownerPids=@($lines | ForEach-Object { if($_ -match '\\s+(\\d+)\\s*$'){ [uint32]$Matches[1] } } | "
       "Sort-Object -Unique) }; foreach($ownerPid in $ownerPids){ try { Get-Process -Id $ownerPid "
       "-ErrorAction Stop "
       "| Select-Object Name,Id,Path,StartTime } catch { 'PORT_OWNER_PROCESS_ERROR pid=' + $ownerPid + ' "
       "error=' + "
       "$_.Exception.Message } }"},
      {"SANGFOR DRIVERS",
       "Get-CimInstance Win32_SystemDriver | Where-Object {$_.Name -like 'Sangfor*'} | Select-Object "
       "Name,State,StartMode,PathName"},
      {"DNS PROBES", "'SYSTEM RESOLVER'; Resolve-DnsName '" + probe +
                         "' -Type A -DnsOnly; 'ZITI DNS'; Resolve-DnsName '" + probe +
                         "' -Server 100.64.10.2 -Type A -DnsOnly"},
      {"TCP PROBES",
       "Test-NetConnection 100.64.10.2 -Port 53 -InformationLevel Detailed; Test-NetConnection " + host +
           " -Port 443 -InformationLevel Detailed; Test-NetConnection " + host +
           " -Port 1280 -InformationLevel Detailed"},
      {"WINDOWS TIME",
       "Get-Service W32Time -ErrorAction SilentlyContinue | Format-List Status,StartType; w32tm /query "
       "/status"},
  };
}

std::string build_diagnostics_metadata_json() {
  OrderedJson metadata = OrderedJson::object();
  metadata["schema_version"] = 1;
  metadata["generated_at"] = utc_now_text();
  metadata["app_version"] = std::string(kAppVersion);
  metadata["platform"] = "windows";
  auto machine_id = compute_machine_id();
  // Only the first 12 characters of the machine id are included, and null if it cannot be
  // computed.
  metadata["device_short_id"] = machine_id ? OrderedJson(machine_id->substr(0, 12)) : OrderedJson(nullptr);
  return to_pretty_json(metadata);
}

// Returns the archive path as a JSON string. The order is export gate, evidence, job gate,
// sections, report, archive and finally the event.
asio::awaitable<Result<OrderedJson>> export_support_bundle(std::shared_ptr<AppState> state,
                                                           std::string request_id,
                                                           std::optional<std::string> failure,
                                                           EventSink emit) {
  // Held in a local until the coroutine ends, so a second request is refused during evidence
  // collection and the event as well.
  std::optional<Gate::Permit> export_permit = state->support_export_gate->try_acquire();
  if (!export_permit) co_return Error(std::string(kSupportExportInProgress));
  auto collected = co_await collect_network_evidence(state, failure.value_or(std::string()));
  if (!collected) co_return collected.error();

  // Starts as the busy error, which stays in place if the job gate is taken; that case then
  // reaches the event below like other failures.
  Result<std::string> result = Error(std::string(kSupportJobBusy));
  std::optional<Gate::Permit> permit = job_permit()->try_acquire();
  if (permit) {
    const DiagnosticsSettings settings = diagnostics_settings();
    // Composed as in build_dns_probe_scripts, from the same prefix and a normalized domain, so an
    // invalid managed domain falls back to the default here too.
    const std::string probe_host =
        std::string(kAppStoreProbeHostPrefix) +
        normalize_managed_domain(collected->second, settings.default_managed_domain);
    std::string windows_text = co_await run_sections(support_sections(probe_host, settings.link_host));
    // Stays empty if building or redacting the report throws. The export job is then not started
    // and the error set in the handler is reported.
    std::optional<std::string> report_json;
    try {
      report_json = redact_support_json(report_to_pretty_json(collected->first));
    } catch (const std::exception& e) {
      result = Error(std::string("无法生成诊断报告：") + e.what());
    }
    if (report_json) {
      auto job = start_export_job(std::move(windows_text), std::move(*report_json), std::move(*permit));
      auto outcome = co_await job.wait();
      // No value means the job ended without returning a Result; this is kept apart from a job
      // that ran and returned an error of its own.
      if (outcome.value) {
        result = std::move(*outcome.value);
      } else {
        result = Error("诊断导出任务失败：" + outcome.failure.value_or("cancelled"));
      }
    }
  }
  const OrderedJson payload = completion_payload(request_id, result);
  // A failed emit is only logged, because the caller still gets the result from the return below.
  if (auto sent = emit(events::kSupportExportCompleted, payload); !sent) {
    log_warn(kLogTarget, "failed to emit support export completion",
             {text_field("error", sent.error().message())});
  }
  if (!result) co_return result.error();
  co_return OrderedJson(*result);
}

}  // namespace corvane::client
