// The doctor's building blocks: the record of a failed check, the configuration check and the
// text report.
#pragma once

#include <string_view>
#include <vector>

#include "base/json.h"
#include "cli_core/cli_error.h"
#include "cli_core/config.h"
#include "cli_core/value_enums.h"

namespace corvane::cvcli {

// {code, message, name, status "failed", suggestion}; the error's request id is dropped.
Json doctor_check_record(std::string_view name, const CliError& error);

// "config": passed ("配置已加载") unless a service in scope misses its base URL (or, for ASR,
// its audience).
Json doctor_config_check(const Config& config, bool ocr_in_scope, bool asr_in_scope);

// The text report: head, one "[OK]"/"[FAIL]" line per record, the conclusion and, when a check
// failed, the numbered advice, which names the gateway addresses of `config` that the checks used
// (without user information, query or fragment).
std::string doctor_report_text(DoctorScope scope, const std::vector<Json>& checks, bool all_passed,
                               bool ocr_in_scope, bool asr_in_scope, const Config& config);

}  // namespace corvane::cvcli
