// The doctor's network probes: the OCR health path, the OCR capabilities document and the speech
// health path of the configured gateways. Each sends at most one plain GET (no token, no tool
// headers) with a client of its own whose whole-request time-out is network.timeout_seconds, and
// answers a `ProbeOutcome` or a `CliError` (no request id). Nothing is retried.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "cli_core/cli_result.h"
#include "cli_core/config.h"

namespace corvane::cvcli {

struct ProbeOutcome {
  std::string message;
  std::uint16_t status_code = 0;
  std::optional<std::string> default_strategy;  // the capabilities probe only
};

// The fixed path of the capabilities probe.
inline constexpr std::string_view kOcrCapabilitiesPath = "/v1/capabilities";

boost::asio::awaitable<CliResult<ProbeOutcome>> probe_ocr_health(const Config& config);
boost::asio::awaitable<CliResult<ProbeOutcome>> probe_ocr_capabilities(const Config& config);
boost::asio::awaitable<CliResult<ProbeOutcome>> probe_asr_health(const Config& config);

}  // namespace corvane::cvcli
