/*
 * Runs a child process and returns its exit status with a bounded copy of its stdout and stderr.
 * run_child_captured starts the child, hands each pipe to a CaptureTask that drains it on its own
 * thread, and waits for the exit on the calling thread. A child that exits in time leaves the
 * captures a short grace to finish; otherwise its process tree is ended and the captures are
 * stopped. Each capture thread shares a locked buffer and an atomic stop flag with the calling
 * thread.
 */
#include "files/child_output.h"

#include <algorithm>
#include <exception>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "platform/process_table.h"

namespace corvane {

// Keeps the first kChildOutputLimit bytes and drops the rest, returning how many were kept. With
// room for 10 bytes and 25 offered, it stores 10, and later calls store 0.
std::size_t SharedOutputBuffer::append(std::string_view bytes) {
  auto guard = bytes_.lock_recovering();  // a failed holder does not stop the capture
  // The inner min keeps the unsigned subtraction from wrapping if the size were ever above the
  // limit.
  const std::size_t room = kChildOutputLimit - std::min(kChildOutputLimit, guard->size());
  const std::size_t take = std::min(room, bytes.size());
  guard->append(bytes.substr(0, take));
  return take;
}

std::string SharedOutputBuffer::contents() {
  auto guard = bytes_.lock_recovering();
  return *guard;
}

// Ends with success at the end of the stream and also on a stop request; a failed wait or read is
// an error. Reading goes on after the buffer is full, because a child whose pipe is no longer
// drained would block on its next write and not exit.
Status capture_child_output(platform::PipeEnd stream, SharedOutputBuffer& buffer,
                            const std::atomic<bool>& stop_requested, std::chrono::milliseconds stop_poll) {
  std::string scratch(kCaptureChunkBytes, '\0');
  for (;;) {
    // Looked at before each wait, and the wait is given stop_poll as its bound, so a stop request
    // is noticed without any output from the child.
    if (stop_requested.load()) return {};
    CORVANE_TRY(const bool readable, stream.wait_readable(stop_poll));
    if (!readable) continue;
    CORVANE_TRY(const std::size_t n, stream.read(scratch));
    if (n == 0) return {};
    buffer.append(std::string_view(scratch).substr(0, n));
  }
}

Result<std::optional<platform::ExitStatus>> wait_child_with_timeout(platform::ChildProcess& child,
                                                                    std::chrono::milliseconds time_limit) {
  // Closing stdin first lets a child that reads its input to the end see that end, instead of
  // waiting for more until the time limit.
  child.stdin_pipe().close();
  return child.wait_for(time_limit);
}

namespace {

// One capture task on a thread of its own; its result arrives through the future.
class CaptureTask {
 public:
  // The thread uses this object through `this`, so the object must stay where it was built; the
  // deleted copy operations also rule out implicit moves. The buffer and the flag are initialized
  // before this body runs, so the thread finds them ready.
  CaptureTask(platform::PipeEnd stream, std::chrono::milliseconds stop_poll) {
    std::packaged_task<Status()> task([this, stream = std::move(stream), stop_poll]() mutable -> Status {
      return capture_child_output(std::move(stream), buffer_, stop_, stop_poll);
    });
    // The future has to be taken before the task is moved into the thread, since the moved-from
    // task has no shared state left.
    result_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  CaptureTask(const CaptureTask&) = delete;
  CaptureTask& operator=(const CaptureTask&) = delete;
  ~CaptureTask() { stop(); }

  bool finished_within(std::chrono::milliseconds grace) {
    return result_.wait_for(grace) == std::future_status::ready;
  }
  // Asks the task to end and waits until it has.
  void stop() {
    // The flag must be set before the join, or a capture whose pipe stays open would keep the join
    // waiting. The joinable test makes repeated calls harmless, which matters because failure()
    // and the destructor both come here.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // The task's outcome: nothing (success or stopped), the read error, or the task failure.
  std::optional<std::pair<bool, Error>> failure() {
    // Stopping first makes the future ready, so get() cannot hang. A capture that is still
    // running, for instance because a grandchild holds the pipe open, then ends as a success and
    // keeps what it has read. get() uses the future up, so call this once per task. In the pair,
    // true marks an exception thrown by the task and false an error it returned.
    stop();
    try {
      auto status = result_.get();
      if (status) return std::nullopt;
      return std::make_pair(false, std::move(status).error());
    } catch (const std::exception& e) {
      return std::make_pair(true, Error(e.what()));
    }
  }
  std::string contents() { return buffer_.contents(); }

 private:
  SharedOutputBuffer buffer_;
  std::atomic<bool> stop_{false};
  std::future<Status> result_;
  std::thread thread_;
};

std::string whole_ms(std::chrono::milliseconds d) {
  return std::to_string(d.count());
}

// Ends the child and every process it started, as ending a process tree does: the descendants
// are looked up while the child still holds them as its children, and each is opened (and seen
// to still be that child's child) before anything is ended, so that no reused id is hit.
void end_process_tree(platform::ChildProcess& child) {
  // These open handles are kept until the end of the function, so that the later terminate calls
  // reach the processes that were checked.
  std::vector<platform::ProcessHandle> descendants;
  // Without a snapshot the list stays empty and the child alone is ended.
  if (auto snapshot = platform::snapshot_processes()) {
    std::vector<std::uint32_t> parents{static_cast<std::uint32_t>(child.pid())};
    std::set<std::uint32_t> seen(parents.begin(), parents.end());
    while (!parents.empty()) {
      const std::uint32_t parent = parents.back();
      parents.pop_back();
      for (const auto& entry : *snapshot) {
        // Each id is entered once, so the walk ends even if reused ids make the parent links in
        // the snapshot form a loop.
        if (entry.parent_pid != parent || !seen.insert(entry.pid).second) continue;
        // The handle is opened before the query because Windows does not reuse a process id while
        // a handle to the process is open. The parent seen by the query therefore belongs to the
        // process behind the handle.
        auto handle = platform::ProcessHandle::open(entry.pid);
        auto now = platform::query_process(entry.pid);
        if (!handle || !now || now->parent_pid != parent) continue;
        parents.push_back(entry.pid);
        descendants.push_back(std::move(*handle));
      }
    }
  }
  (void)child.kill();
  for (const auto& process : descendants) (void)process.terminate();
}

// Waits for the child's exit up to the limit, giving up early once `abandoned` is set.
Result<std::optional<platform::ExitStatus>> wait_unless_abandoned(platform::ChildProcess& child,
                                                                  std::chrono::milliseconds time_limit,
                                                                  const std::atomic<bool>& abandoned,
                                                                  std::chrono::milliseconds poll) {
  child.stdin_pipe().close();
  // A steady clock keeps the limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Waits in slices so that the flag is seen between them. With a limit of 250 ms and a poll of
    // 100 ms the waits last about 100, 100 and 50 ms. The lower bound of 0 covers a deadline that
    // has already passed.
    CORVANE_TRY(auto exited, child.wait_for(std::clamp(left, std::chrono::milliseconds(0), poll)));
    // `left` was measured before the wait, so a value within one poll means that the wait has used
    // up the time. A timeout and an abandoned run both return an empty optional, and the caller
    // reads the flag again to tell them apart.
    if (exited || left <= poll || abandoned.load()) return exited;
  }
}

}  // namespace

// Overrides the stdout and stderr modes in `options`, and starts every error it returns with the
// label. `abandoned` may be null, which means that the run cannot be given up early.
Result<ChildOutput> run_child_captured(std::string_view label, platform::ProcessOptions options,
                                       std::chrono::milliseconds time_limit, const ChildRunTimings& timings,
                                       std::shared_ptr<const std::atomic<bool>> abandoned) {
  const std::string name(label);
  options.stdout_mode = platform::StdioMode::pipe;
  options.stderr_mode = platform::StdioMode::pipe;
  auto started = platform::spawn_process(options);
  if (!started) return Error(name + ": " + started.error().message());
  platform::ChildProcess child = std::move(*started);
  if (!child.stdout_pipe().is_open()) return Error(name + ": stdout unavailable");
  if (!child.stderr_pipe().is_open()) return Error(name + ": stderr unavailable");

  // Both captures must run before the wait starts. A child that fills either pipe while nobody
  // reads it would block and be taken for a hung one.
  CaptureTask out(std::move(child.stdout_pipe()), timings.stop_poll);
  CaptureTask err(std::move(child.stderr_pipe()), timings.stop_poll);

  auto waited = abandoned ? wait_unless_abandoned(child, time_limit, *abandoned, timings.stop_poll)
                          : wait_child_with_timeout(child, time_limit);
  if (!waited || !waited->has_value()) {
    // Hung, unobservable or no longer wanted: end it and everything it started, then stop the
    // captures.
    end_process_tree(child);
    (void)child.wait_for(timings.exit_after_terminate);
    out.stop();
    err.stop();
    // A failed wait is reported ahead of an abandoned run, and that ahead of a timeout.
    if (!waited) return Error(name + ": " + waited.error().message());
    if (abandoned && abandoned->load()) return Error(name + " was abandoned by its caller and terminated");
    return Error(name + " timed out after " + whole_ms(time_limit) + "ms and was terminated");
  }

  // One deadline serves both streams. With a grace of 500 ms, of which stdout takes 400, about 100
  // ms are left for stderr.
  const auto deadline = std::chrono::steady_clock::now() + timings.capture_grace;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  // The results are not needed: failure() below stops a capture that is still running, and what it
  // has read so far is returned.
  out.finished_within(left());
  err.finished_within(left());

  // When both captures failed, stdout's error is the one returned. The other task is then stopped
  // by its destructor.
  for (auto [task, stream] : {std::pair{&out, "stdout"}, std::pair{&err, "stderr"}}) {
    if (auto failure = task->failure()) {
      const std::string kind = failure->first ? " task: " : ": ";
      return Error(name + " " + stream + kind + failure->second.message(), failure->second.os_code());
    }
  }
  // Both threads have been joined by now, so the copied contents are final.
  return ChildOutput{**waited, out.contents(), err.contents()};
}

}  // namespace corvane
