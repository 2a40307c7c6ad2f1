/*
 * Two coroutine loops wait for a submitted OCR or speech task. Each round checks the deadline,
 * asks the service for the status, maps the status word to one of four shared states, and either
 * returns or pauses on a timer before the next round. The two services have their own word tables,
 * while the time arithmetic and the pause are shared, so a caller's pacing scales deadlines and
 * pauses alike. The overloads without pacing supply the default one and forward.
 */
#include "commands/task_waiting.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <initializer_list>

namespace corvane::cvcli {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

enum class TaskState { success, failure, cancelled, pending };

// The match is exact and case-sensitive, and an absent status matches no word.
bool one_of(const std::optional<std::string>& state, std::initializer_list<std::string_view> words) {
  return state && std::find(words.begin(), words.end(), *state) != words.end();
}

TaskState ocr_state(const std::optional<std::string>& s) {
  if (one_of(s, {"success", "succeeded", "completed"})) return TaskState::success;
  if (one_of(s, {"failed"})) return TaskState::failure;
  if (one_of(s, {"canceled", "cancelled"})) return TaskState::cancelled;
  // An unknown or missing status counts as pending, so a new word from the service keeps the wait
  // polling until the deadline instead of failing it.
  return TaskState::pending;
}

TaskState asr_state(const std::optional<std::string>& s) {
  if (one_of(s, {"completed", "succeeded"})) return TaskState::success;
  if (one_of(s, {"error", "failed"})) return TaskState::failure;
  if (one_of(s, {"canceled", "cancelled"})) return TaskState::cancelled;
  return TaskState::pending;
}

// Whole configured seconds as a duration of the pacing's second, without overflow.
Clock::duration seconds_of(std::uint64_t seconds, const WaitPacing& pacing) {
  // A hundred years is 3,153,600,000 seconds. With a nanosecond clock and a 1000 ms second the
  // product is about 3.15e18, which fits a signed 64-bit count.
  constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;
  return std::chrono::duration_cast<Clock::duration>(pacing.second) *
         static_cast<Clock::rep>(std::min(seconds, kMaxSeconds));
}

asio::awaitable<void> pause(Clock::duration length, const WaitPacing& pacing) {
  // An empty std::function throws when called, so the hook is tested first.
  if (pacing.on_pause) pacing.on_pause(std::chrono::duration_cast<std::chrono::milliseconds>(length));
  // The timer runs on the waiting coroutine's own executor, so a pause occupies no thread.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(length);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// The coroutine keeps only references to its arguments, so the caller must keep them alive until
// the wait has finished.
asio::awaitable<CliStatus> wait_for_ocr_task(const OcrClient& client, const OcrSubmission& submission,
                                             const std::string& access_token, const WaitPacing& pacing) {
  const auto started = Clock::now();
  const auto deadline = seconds_of(client.ocr().task_timeout_seconds, pacing);
  const auto interval = seconds_of(client.ocr().poll_interval_seconds, pacing);
  for (;;) {
    // Time counts from the start of the wait, not from the submission. With a timeout of 10 and an
    // interval of 4, requests go out at about 0, 4 and 8 seconds, and the check at 12 gives up.
    if (Clock::now() - started > deadline) {
      co_return CliError(ErrorCode::OCR_TASK_TIMEOUT, "OCR 任务轮询超时",
                         "请稍后查询任务状态，或联系服务管理员")
          .with_request_id(submission.request_id);
    }
    CVCLI_CO_TRY(const Json reply,
                 co_await fetch_ocr_status(client, submission.task_id, submission.request_id, access_token));
    switch (ocr_state(job_status_text(reply))) {
      case TaskState::success:
        co_return CliStatus{};
      case TaskState::failure:
        co_return CliError(ErrorCode::OCR_TASK_FAILED, job_error_message(reply),
                           "请查看 OCR 网关日志或联系服务管理员")
            .with_request_id(submission.request_id);
      case TaskState::cancelled:
        co_return CliError(ErrorCode::OCR_TASK_FAILED, "OCR 任务已取消", "请重新提交任务")
            .with_request_id(submission.request_id);
      case TaskState::pending:
        // Leaves only the switch; the loop goes on to the pause.
        break;
    }
    co_await pause(interval, pacing);
  }
}

asio::awaitable<CliStatus> wait_for_asr_task(const AsrClient& client, const AsrSubmission& submission,
                                             const WaitPacing& pacing) {
  const auto started = Clock::now();
  const auto deadline = seconds_of(client.asr().task_timeout_seconds, pacing);
  std::size_t pauses = 0;
  for (;;) {
    if (Clock::now() - started > deadline) {
      co_return CliError(ErrorCode::ASR_TASK_TIMEOUT, "ASR 任务轮询超时",
                         "可稍后执行 cvcli asr status " + submission.task_id);
    }
    CVCLI_CO_TRY(const Json reply, co_await asr_status_request(client, submission.task_id));
    switch (asr_state(asr_task_status_text(reply))) {
      case TaskState::success:
        co_return CliStatus{};
      case TaskState::failure:
        co_return CliError(ErrorCode::ASR_TASK_FAILED, asr_error_message(reply),
                           "请检查音频格式或联系 ASR 服务管理员");
      case TaskState::cancelled:
        co_return CliError(ErrorCode::ASR_TASK_FAILED, "ASR 任务已取消", "请重新提交任务");
      case TaskState::pending:
        break;
    }
    // The index stops at the last entry: pause 0 takes entry 0 (1 second), while pauses 7, 8 and
    // later take entry 7 (5 seconds).
    const int seconds = kAsrPauseScheduleSeconds[std::min(pauses, kAsrPauseScheduleSeconds.size() - 1)];
    ++pauses;
    co_await pause(seconds_of(static_cast<std::uint64_t>(seconds), pacing), pacing);
  }
}

asio::awaitable<CliStatus> wait_for_ocr_task(const OcrClient& client, const OcrSubmission& submission,
                                             const std::string& access_token) {
  // The pacing must live in this coroutine's frame: the inner wait holds a reference to it across
  // its suspensions, which the co_await here outlasts.
  const WaitPacing pacing;
  co_return co_await wait_for_ocr_task(client, submission, access_token, pacing);
}

asio::awaitable<CliStatus> wait_for_asr_task(const AsrClient& client, const AsrSubmission& submission) {
  const WaitPacing pacing;
  co_return co_await wait_for_asr_task(client, submission, pacing);
}

}  // namespace corvane::cvcli
