// Waiting for a submitted task: the OCR wait polls every `poll_interval_seconds` with the run's
// one token and the submission's request id; the speech wait polls on the fixed schedule 1, 1,
// 2, 2, 3, 3, 5, 5 seconds and then every 5 seconds. Both end at a success state, fail at a
// failure or cancelled state, and give up once `task_timeout_seconds` has passed (the deadline is
// checked before every status request). Pauses are timer waits.
//
// End states: OCR success "success", "succeeded", "completed"; failure "failed"; cancelled
// "canceled", "cancelled" ("error" keeps the OCR wait going). Speech success "completed",
// "succeeded"; failure "error", "failed"; cancelled the same two ("success" keeps it going).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <string>

#include "asr_client/asr_requests.h"
#include "cli_core/cli_result.h"
#include "ocr_client/ocr_requests.h"

namespace corvane::cvcli {

// The speech wait's pauses, in seconds; every later pause is the last entry's length.
inline constexpr std::array<int, 8> kAsrPauseScheduleSeconds = {1, 1, 2, 2, 3, 3, 5, 5};

// How long one configured second lasts, and a hook that sees every pause before it is taken.
// The defaults are the product's; tests shorten the second and record the pauses.
struct WaitPacing {
  std::chrono::milliseconds second{1000};
  std::function<void(std::chrono::milliseconds)> on_pause;
};

boost::asio::awaitable<CliStatus> wait_for_ocr_task(const OcrClient& client, const OcrSubmission& submission,
                                                    const std::string& access_token,
                                                    const WaitPacing& pacing);
boost::asio::awaitable<CliStatus> wait_for_asr_task(const AsrClient& client, const AsrSubmission& submission,
                                                    const WaitPacing& pacing);
// With real seconds (overloads, not default arguments: see docs/coroutines.md).
boost::asio::awaitable<CliStatus> wait_for_ocr_task(const OcrClient& client, const OcrSubmission& submission,
                                                    const std::string& access_token);
boost::asio::awaitable<CliStatus> wait_for_asr_task(const AsrClient& client, const AsrSubmission& submission);

}  // namespace corvane::cvcli
