/*
 * Runs external probe commands under a time limit and returns their output as text. Reader
 * coroutines drain the child's pipes into capped buffers while the caller waits for its exit; a
 * child that overstays is killed, and the readers get a short extra period before they are
 * cancelled. run_probe_script returns a titled section that carries failure, time-out and
 * truncation marks, while run_probe_command returns bare stdout without marks. A ReaderTask links
 * each reader to its waiter through a mutex and a bell channel.
 */
#include "diagnostics/probe_runner.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "base/utf8.h"
#include "helper_client/admin_runner.h"
#include "platform/async_process.h"
#include "platform/process.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

std::mutex g_timings_mutex;
std::optional<ProbeRunnerTimings> g_timings_override;

struct ProbeCapture {
  std::string bytes;
  bool truncated = false;
};
using SharedCapture = std::shared_ptr<PoisonableMutex<ProbeCapture>>;

using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One reader task and how it ended; shared by the task's completion and its collector.
struct ReaderTask {
  std::mutex mutex;
  bool done = false;
  std::optional<std::string> error_text;  // the reader's own failure text
  std::optional<std::string> abnormal;    // the task failed (an exception) or was cancelled
  // Set by await_reader while it waits and cleared afterwards. There is one place for it, so a
  // task can have one waiter at a time.
  std::shared_ptr<Bell> bell;
  asio::cancellation_signal signal;
};

// Drains the pipe to its end; keeps at most `limit` bytes and marks what it had to drop.
asio::awaitable<std::optional<std::string>> read_probe_stream(std::shared_ptr<platform::AsyncPipeReader> pipe,
                                                              SharedCapture capture, std::size_t limit,
                                                              std::size_t chunk) {
  std::vector<char> block(chunk);
  // Reading goes on after the limit is reached, because a child whose pipe is full would block on
  // its next write and not exit.
  for (;;) {
    Result<std::size_t> read = co_await pipe->read_some(std::span<char>(block.data(), block.size()));
    if (!read) co_return "读取诊断命令输出失败：" + read.error().message();
    if (*read == 0) co_return std::nullopt;
    auto guard = capture->lock();
    if (!guard) co_return std::string("诊断输出缓存锁异常");
    ProbeCapture& held = **guard;
    // With a limit of 10 and 8 bytes held, a read of 5 has room for 2: two bytes are kept and the
    // stream is marked truncated. A read that exactly fills the room sets no mark.
    const std::size_t room = held.bytes.size() < limit ? limit - held.bytes.size() : 0;
    held.bytes.append(block.data(), std::min(*read, room));
    if (*read > room) held.truncated = true;
  }
}

std::shared_ptr<ReaderTask> start_reader(const asio::any_io_executor& executor, platform::PipeEnd pipe,
                                         SharedCapture capture, std::size_t limit, std::size_t chunk) {
  auto task = std::make_shared<ReaderTask>();
  auto reader = std::make_shared<platform::AsyncPipeReader>(executor, std::move(pipe));
  // The completion handler holds the task, so its signal and mutex outlive the reader even if the
  // caller drops its own pointer.
  asio::co_spawn(executor, read_probe_stream(std::move(reader), std::move(capture), limit, chunk),
                 asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr failure,
                                                                          std::optional<std::string> error) {
                   // The end is recorded and the bell rung under the same mutex that await_reader
                   // uses to check done and set its bell. A reader ending in between is therefore
                   // either seen as done or finds the bell in place.
                   std::lock_guard lock(task->mutex);
                   task->done = true;
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       task->abnormal = e.what();
                     } catch (...) {
                       task->abnormal = "unknown failure";
                     }
                   } else {
                     task->error_text = std::move(error);
                   }
                   if (task->bell) task->bell->try_send(boost::system::error_code());
                 }));
  return task;
}

// Waits for the reader until `deadline` (no deadline: until it ends). True when it has ended.
asio::awaitable<bool> await_reader(std::shared_ptr<ReaderTask> task,
                                   std::optional<Clock::time_point> deadline) {
  auto executor = co_await asio::this_coro::executor;
  // The one-slot buffer keeps a ring that arrives before async_receive has started, so it is not
  // lost.
  auto bell = std::make_shared<Bell>(executor, 1);
  {
    std::lock_guard lock(task->mutex);
    if (task->done) co_return true;
    task->bell = bell;
  }
  if (deadline) {
    asio::steady_timer timer(executor, *deadline);
    auto rung = bell->async_receive(asio::as_tuple(asio::use_awaitable));
    auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await (std::move(rung) || std::move(expired));
  } else {
    co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
  }
  std::lock_guard lock(task->mutex);
  task->bell = nullptr;
  // Reads the flag instead of the winner of the race, since the reader may have ended just as the
  // timer fired.
  co_return task->done;
}

// A collected stream: the bytes with the incomplete mark, or a failure text.
struct CollectedStream {
  std::string bytes;
  bool incomplete = false;
  std::optional<std::string> failure;
};

asio::awaitable<CollectedStream> collect_probe_stream(std::shared_ptr<ReaderTask> task, SharedCapture capture,
                                                      std::string label, std::chrono::milliseconds grace) {
  CollectedStream collected;
  // The grace period starts here, after the wait for the child. It is needed because a process
  // started by the child can hold the pipe open after the child has gone, which keeps the reader
  // from seeing the end.
  const Clock::time_point deadline = Clock::now() + grace;
  bool stopped = false;
  const bool ended = co_await await_reader(task, deadline);
  if (ended) {
    std::lock_guard lock(task->mutex);
    // A reader that failed yields only its failure text; the bytes it had captured are left out.
    if (task->abnormal) {
      collected.failure = label + " 采集任务异常：" + *task->abnormal;
      co_return collected;
    }
    if (task->error_text) {
      collected.failure = *task->error_text;
      co_return collected;
    }
  } else {
    // Cancels the reader, then waits without a deadline so that it has finished with the buffer
    // before the bytes are taken. How it ended is not examined here, so the cancellation does not
    // show up as a failure.
    task->signal.emit(asio::cancellation_type::terminal);
    co_await await_reader(task, std::nullopt);
    stopped = true;
  }
  auto guard = capture->lock();
  if (!guard) {
    collected.failure = label + " 诊断输出缓存锁异常";
    co_return collected;
  }
  collected.bytes = std::exchange((*guard)->bytes, std::string());
  // A capped stream and one stopped after the grace period set the same flag, so both get the same
  // mark in the section.
  collected.incomplete = (*guard)->truncated || stopped;
  co_return collected;
}

// Waits for the child's end until `limit`: its status, the wait's error, or nothing on time-out.
asio::awaitable<std::optional<Result<platform::ExitStatus>>> wait_child_with_timeout(
    platform::ChildProcess& child, std::chrono::nanoseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::duration_cast<Clock::duration>(limit));
  auto exited = platform::wait_for_exit_async(child);
  auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await (std::move(exited) || std::move(expired));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}

std::chrono::milliseconds to_millis(std::chrono::nanoseconds limit) {
  // Rounds toward zero: 2,500,000 ns is reported as 2 milliseconds.
  return std::chrono::duration_cast<std::chrono::milliseconds>(limit);
}

}  // namespace

ProbeRunnerTimings probe_runner_timings() {
  std::lock_guard lock(g_timings_mutex);
  return g_timings_override.value_or(ProbeRunnerTimings{});
}

void set_probe_runner_timings_for_testing(std::optional<ProbeRunnerTimings> timings) {
  std::lock_guard lock(g_timings_mutex);
  g_timings_override = timings;
}

std::filesystem::path probe_powershell_program() {
  return powershell_program();
}

std::filesystem::path probe_tasklist_program() {
  return system_tool_program("tasklist.exe");
}

std::vector<std::string> powershell_probe_args(std::string script) {
  return {"-NoProfile", "-NonInteractive", "-Command", std::move(script)};
}

asio::awaitable<std::string> run_probe_script(std::string label, std::string script,
                                              std::chrono::nanoseconds time_limit) {
  const ProbeRunnerTimings timings = probe_runner_timings();
  std::string section = "\r\n--- " + label + " ---\r\n";
  platform::ProcessOptions options;
  options.program = probe_powershell_program();
  options.args = powershell_probe_args(std::string(kProbeScriptPrefix) + script);
  // With no input attached, a script that tries to read stdin cannot hang on it.
  options.stdin_mode = platform::StdioMode::null;
  options.stdout_mode = platform::StdioMode::pipe;
  options.stderr_mode = platform::StdioMode::pipe;
  auto spawned = platform::spawn_process(options);
  // Failures are written into the section text, so the caller gets a headed section either way.
  if (!spawned) {
    section += "[FAILED: 无法启动：" + spawned.error().message() + "]\r\n";
    co_return section;
  }
  platform::ChildProcess child = std::move(*spawned);
  if (!child.stdout_pipe().is_open() || !child.stderr_pipe().is_open()) {
    // When both pipes are closed, stdout is the one named.
    const char* which = child.stdout_pipe().is_open() ? "stderr" : "stdout";
    section += std::string("[FAILED: 无法捕获 ") + which + "]\r\n";
    co_return section;
  }
  auto executor = co_await asio::this_coro::executor;
  auto out_capture = std::make_shared<PoisonableMutex<ProbeCapture>>();
  auto err_capture = std::make_shared<PoisonableMutex<ProbeCapture>>();
  // Both readers start before the wait for the exit; a child with more output than the pipe holds
  // would otherwise block and run into the time limit.
  auto out_reader = start_reader(executor, std::move(child.stdout_pipe()), out_capture, kProbeCaptureLimit,
                                 kProbeReadBlock);
  auto err_reader = start_reader(executor, std::move(child.stderr_pipe()), err_capture, kProbeCaptureLimit,
                                 kProbeReadBlock);

  std::optional<std::string> wait_failure;
  bool timed_out = false;
  auto waited = co_await wait_child_with_timeout(child, time_limit);
  // An empty result means time-out: the child is killed and given a bounded time to go, and its
  // output so far is still collected. The exit status itself is not examined, so a non-zero exit
  // adds no mark.
  if (!waited) {
    timed_out = true;
    (void)child.kill();
    (void)co_await wait_child_with_timeout(child, timings.terminate_wait);
  } else if (!*waited) {
    wait_failure = "等待诊断命令失败：" + waited->error().message();
  }

  auto out_collect = collect_probe_stream(out_reader, out_capture, "stdout", timings.stream_grace);
  auto err_collect = collect_probe_stream(err_reader, err_capture, "stderr", timings.stream_grace);
  // The two collectors run together, so the streams share roughly one grace period instead of
  // using two in a row.
  auto [out, err] = co_await (std::move(out_collect) && std::move(err_collect));
  child = platform::ChildProcess();  // a child still running is killed here

  // Only one failure is reported: stdout's first, then stderr's, then the wait error. It replaces
  // the output and the time-out mark.
  std::optional<std::string> failure = out.failure ? out.failure : err.failure ? err.failure : wait_failure;
  if (failure) {
    section += "[FAILED: " + *failure + "]\r\n";
    co_return section;
  }
  if (timed_out) {
    section += "[PARTIAL: probe timed out after " + std::to_string(to_millis(time_limit).count()) +
               " milliseconds]\r\n";
  }
  // This mark can follow the time-out mark; both stand before the output.
  if (out.incomplete || err.incomplete) section += "[TRUNCATED: probe exceeded capture limit]\r\n";
  // The capture limit counts bytes and can cut a multi-byte character in half, so the text is
  // converted before it is joined.
  section += to_valid_utf8(out.bytes);
  if (!err.bytes.empty()) section += "\r\n[STDERR]\r\n" + to_valid_utf8(err.bytes);
  co_return section;
}

asio::awaitable<std::string> run_support_section(std::string title, std::string script) {
  co_return co_await run_probe_script(std::move(title), std::move(script), kSupportSectionLimit);
}

asio::awaitable<std::string> run_probe_command(std::filesystem::path program, std::vector<std::string> args,
                                               std::chrono::nanoseconds time_limit) {
  const ProbeRunnerTimings timings = probe_runner_timings();
  platform::ProcessOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.stdin_mode = platform::StdioMode::null;
  options.stdout_mode = platform::StdioMode::pipe;
  options.stderr_mode = platform::StdioMode::null;
  auto spawned = platform::spawn_process(options);
  // A command that cannot start gives an empty string, the same as one that printed nothing;
  // probe_route turns both into no answer.
  if (!spawned) co_return std::string();
  platform::ChildProcess child = std::move(*spawned);
  if (!child.stdout_pipe().is_open()) {
    (void)child.kill();
    (void)co_await wait_child_with_timeout(child, timings.terminate_wait);
    co_return std::string();
  }
  auto executor = co_await asio::this_coro::executor;
  auto capture = std::make_shared<PoisonableMutex<ProbeCapture>>();
  auto reader =
      start_reader(executor, std::move(child.stdout_pipe()), capture, kProbeCaptureLimit, kCommandReadChunk);

  auto waited = co_await wait_child_with_timeout(child, time_limit);
  // The outer test catches the time-out, the inner one a failed wait. In both cases the child is
  // killed and whatever it had printed is still returned, without a mark.
  if (!waited || !*waited) {
    (void)child.kill();
    (void)co_await wait_child_with_timeout(child, timings.terminate_wait);
  }
  const bool ended = co_await await_reader(reader, Clock::now() + timings.command_reader_wait);
  // The reader is cancelled but not awaited, so it may still be appending. The bytes are therefore
  // copied under the capture lock below.
  if (!ended) reader->signal.emit(asio::cancellation_type::terminal);
  std::string bytes;
  {
    auto guard = capture->lock_recovering();
    bytes = guard->bytes;
  }
  child = platform::ChildProcess();
  co_return to_valid_utf8(bytes);
}

}  // namespace corvane::client
