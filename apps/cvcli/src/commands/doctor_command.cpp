/*
 * Runs the doctor checks in a fixed order, gathers one JSON record for each in a shared vector and
 * prints them as a report. Configuration is loaded first because the later checks read it; the
 * sign-in state comes next, then a token and the network probes for each service in scope. A
 * failed check becomes a record with status "failed" and the run goes on, while a configuration
 * that does not load or a token client that cannot be built ends the command with that error and
 * no report.
 */
#include "commands/doctor_command.h"

#include <algorithm>
#include <vector>

#include "auth_core/auth_client.h"
#include "auth_core/auth_state.h"
#include "auth_core/service_tokens.h"
#include "base/random.h"
#include "base/redaction.h"
#include "cli_core/config.h"
#include "commands/doctor_report.h"
#include "commands/network_probes.h"
#include "service_client/service_support.h"
#include "standard_streams.h"

namespace corvane::cvcli {
namespace {

namespace asio = boost::asio;

// Drops the hyphens and lowercases the rest, so an id such as A1-B2 would come out as diag_a1b2.
std::string new_diagnose_id() {
  std::string uuid = new_uuid_v4();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return "diag_" + ascii_lowercase(uuid);
}

Json outcome_record(std::string_view name, const ProbeOutcome& outcome, bool with_strategy) {
  Json record{{"message", outcome.message},
              {"name", std::string(name)},
              {"status", "ok"},
              {"status_code", outcome.status_code}};
  // The key is present even when the probe found no strategy, as null; records made without
  // with_strategy lack it altogether.
  if (with_strategy)
    record["default_strategy"] = outcome.default_strategy ? Json(*outcome.default_strategy) : Json(nullptr);
  return record;
}

// A failed probe goes through doctor_check_record, so its record has a code and a suggestion but
// neither status_code nor default_strategy, even when with_strategy is set.
Json probe_record(std::string_view name, const CliResult<ProbeOutcome>& result, bool with_strategy = false) {
  return result ? outcome_record(name, *result, with_strategy) : doctor_check_record(name, result.error());
}

// Appends the token check's record; fails (appending nothing) when the sign-in client cannot be
// built.
asio::awaitable<CliStatus> doctor_auth_check(const Config& config, std::vector<Json>& checks,
                                             std::string_view name, std::string_view label,
                                             auth::ServiceKind service) {
  CVCLI_CO_TRY(const auth::AuthClient client, auth::AuthClient::create(config));
  // The job borrows client from this coroutine's frame, which stays alive because the coroutine
  // waits here for the answer.
  auto token = *co_await run_blocking([&] { return auth::service_access_token(client, service); });
  if (token) {
    // Records only that a token was obtained; the token itself does not enter the report.
    checks.push_back(Json{
        {"message", std::string(label) + " Token 可获取"}, {"name", std::string(name)}, {"status", "ok"}});
  } else {
    checks.push_back(doctor_check_record(name, token.error()));
  }
  co_return CliStatus{};
}

asio::awaitable<Json> auth_status_record(const Config& config) {
  auto client = auth::AuthClient::create(config);
  // Unlike in doctor_auth_check, a client that cannot be built is recorded here as a failed check
  // instead of being returned.
  if (!client) co_return doctor_check_record("auth_status", client.error());
  auto summary = *co_await run_blocking([&] { return auth::summarize_auth_state(*client); });
  if (!summary) co_return doctor_check_record("auth_status", summary.error());
  // Only this record carries provider, which doctor_report_text reads to choose its first piece of
  // advice. Being signed out is a normal summary, not an error, yet it counts as a failed check.
  co_return Json{{"code", summary->logged_in ? Json(nullptr) : Json("AUTH_NOT_LOGGED_IN")},
                 {"message", summary->message},
                 {"name", "auth_status"},
                 {"provider", summary->mode},
                 {"status", summary->logged_in ? "ok" : "failed"}};
}

}  // namespace

CommandTask run_doctor(bool json, DoctorScope service) {
  CVCLI_CO_TRY(const Config config, Config::load());
  const bool ocr_in_scope = service == DoctorScope::all || service == DoctorScope::ocr;
  const bool asr_in_scope = service == DoctorScope::all || service == DoctorScope::asr;
  std::vector<Json> checks;
  checks.push_back(Json{{"message", std::string(kToolVersion)}, {"name", "version"}, {"status", "ok"}});
  checks.push_back(doctor_config_check(config, ocr_in_scope, asr_in_scope));
  // Results are named before use: GCC 12 mishandles non-trivial temporaries in co_await
  // expressions.
  Json auth_status = co_await auth_status_record(config);
  checks.push_back(std::move(auth_status));
  if (ocr_in_scope) {
    CliStatus token_check =
        co_await doctor_auth_check(config, checks, "ocr_token_refresh", "OCR", auth::ServiceKind::ocr);
    if (!token_check) co_return std::move(token_check).error();
    const CliResult<ProbeOutcome> health = co_await probe_ocr_health(config);
    checks.push_back(probe_record("ocr_health", health));
    const CliResult<ProbeOutcome> capabilities = co_await probe_ocr_capabilities(config);
    checks.push_back(probe_record("ocr_capabilities", capabilities, true));
  }
  if (asr_in_scope) {
    CliStatus token_check =
        co_await doctor_auth_check(config, checks, "asr_token_refresh", "ASR", auth::ServiceKind::asr);
    if (!token_check) co_return std::move(token_check).error();
    const CliResult<ProbeOutcome> health = co_await probe_asr_health(config);
    checks.push_back(probe_record("asr_health", health));
  }
  const bool success =
      std::all_of(checks.begin(), checks.end(), [](const Json& c) { return c.value("status", "") == "ok"; });
  if (json) {
    Json report{{"checks", checks},      {"diagnose_id", new_diagnose_id()},
                {"platform", "windows"}, {"service", std::string(enum_word(service))},
                {"success", success},    {"version", std::string(kToolVersion)}};
    write_stream(stdout, to_pretty_json(report) + "\n");
  } else {
    write_stream(stdout, doctor_report_text(service, checks, success, ocr_in_scope, asr_in_scope, config));
  }
  // Failed checks do not fail the command; they show only in the report.
  co_return CliStatus{};
}

}  // namespace corvane::cvcli
