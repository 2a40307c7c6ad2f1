#include "enrolment/captured_command.h"

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "app/blocking.h"
#include "base/poisonable_mutex.h"

namespace corvane::client {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadChunk = 8192;

struct CaptureBuffer {
  PoisonableMutex<std::string> bytes;
  std::atomic<bool> truncated{false};
};

// One stream's reader: reads to the end, keeping at most `limit` bytes and dropping the rest, so
// the child never blocks on a full pipe. Ends early (successfully) when `stop` is set.
Status read_stream_capped(platform::PipeEnd& pipe, CaptureBuffer& buffer, std::size_t limit,
                          const std::atomic<bool>& stop, std::chrono::milliseconds poll) {
  std::array<char, kReadChunk> chunk{};
  for (;;) {
    auto readable = pipe.wait_readable(poll);
    if (!readable) return readable.error();
    if (!*readable) {
      if (stop.load()) return {};
      continue;
    }
    auto n = pipe.read(chunk);
    if (!n) return n.error();
    if (*n == 0) return {};
    auto held = buffer.bytes.lock_recovering();
    const std::size_t room = held->size() >= limit ? 0 : limit - held->size();
    held->append(chunk.data(), std::min(room, *n));
    if (*n > room) buffer.truncated = true;
  }
}

// A reader thread and how it ended.
struct Reader {
  CaptureBuffer buffer;
  std::atomic<bool> done{false};
  std::optional<std::string> task_failure;
  Status result;
  std::thread thread;

  void start(platform::PipeEnd pipe, std::size_t limit, const std::atomic<bool>& stop,
             std::chrono::milliseconds poll) {
    thread = std::thread([this, pipe = std::move(pipe), limit, &stop, poll]() mutable {
      try {
        result = read_stream_capped(pipe, buffer, limit, stop, poll);
      } catch (const std::exception& e) {
        task_failure = e.what();
      } catch (...) {
        task_failure = "unknown failure";
      }
      pipe.close();
      done = true;
    });
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
};

Result<CapturedCommandOutput> run_blocking(platform::ProcessOptions command,
                                           std::chrono::milliseconds timeout, std::size_t limit,
                                           CapturedCommandTimings timings,
                                           std::shared_ptr<std::atomic<bool>> abandoned) {
  command.stdin_mode = platform::StdioMode::null;
  command.stdout_mode = platform::StdioMode::pipe;
  command.stderr_mode = platform::StdioMode::pipe;
  auto child = platform::spawn_process(command);
  if (!child) return Error("spawn command: " + child.error().message());
  if (!child->stdout_pipe().is_open()) return Error("command stdout unavailable");
  if (!child->stderr_pipe().is_open()) return Error("command stderr unavailable");

  std::atomic<bool> stop{false};
  Reader out;
  Reader err;
  out.start(std::move(child->stdout_pipe()), limit, stop, timings.poll);
  err.start(std::move(child->stderr_pipe()), limit, stop, timings.poll);
  auto stop_readers = [&] {
    stop = true;
    out.join();
    err.join();
  };

  const auto deadline = Clock::now() + timeout;
  std::optional<platform::ExitStatus> exited;
  std::optional<Error> wait_failure;
  while (!exited && !wait_failure) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0) || abandoned->load()) break;
    auto waited = child->wait_for(std::min(left, timings.poll));
    if (!waited) {
      wait_failure = waited.error();
    } else if (*waited) {
      exited = **waited;
    }
  }
  if (!exited) {
    (void)child->kill();
    (void)child->wait_for(timings.kill_wait);
    stop_readers();
    if (wait_failure) return Error("wait command: " + wait_failure->message());
    return Error("command timed out after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s");
  }

  const auto grace_end = Clock::now() + timings.reader_grace;
  while (!(out.done && err.done) && Clock::now() < grace_end) std::this_thread::sleep_for(timings.poll / 4);
  const bool finished = out.done && err.done;
  stop_readers();
  if (finished) {
    if (out.task_failure) return Error("stdout capture task: " + *out.task_failure);
    if (!out.result) return Error("read stdout: " + out.result.error().message());
    if (err.task_failure) return Error("stderr capture task: " + *err.task_failure);
    if (!err.result) return Error("read stderr: " + err.result.error().message());
  }
  CapturedCommandOutput output;
  output.stdout_bytes = *out.buffer.bytes.lock_recovering();
  output.stderr_bytes = *err.buffer.bytes.lock_recovering();
  output.status = exited->code ? static_cast<std::uint32_t>(*exited->code) : 1u;
  output.truncated = out.buffer.truncated || err.buffer.truncated;
  return output;
}

// Marks the run abandoned when the awaiting task ends or is dropped.
struct AbandonOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~AbandonOnExit() { flag->store(true); }
};

}  // namespace

boost::asio::awaitable<Result<CapturedCommandOutput>> run_captured_command(platform::ProcessOptions command,
                                                                           std::chrono::milliseconds timeout,
                                                                           std::size_t capture_limit,
                                                                           CapturedCommandTimings timings) {
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  AbandonOnExit abandon_on_exit{abandoned};
  auto call = start_blocking_with<Result<CapturedCommandOutput>>(
      [command = std::move(command), timeout, capture_limit, timings, abandoned]() mutable {
        return run_blocking(std::move(command), timeout, capture_limit, timings, abandoned);
      });
  auto outcome = co_await call.wait();
  if (outcome.value) co_return std::move(*outcome.value);
  if (outcome.failure) co_return Error("wait command: " + *outcome.failure);
  co_return Error("wait command: cancelled");
}

}  // namespace corvane::client
