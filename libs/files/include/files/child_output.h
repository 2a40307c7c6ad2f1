// Running short-lived child programs without letting a chatty or hung child block the caller.
//
// A capture task drains one output stream of a child into a bounded shared buffer: it reads the
// stream to its end in 8192-byte chunks and keeps only the first 1 MiB; the rest is read and
// thrown away, so the child never blocks on a full pipe. wait_child_with_timeout waits for the
// child's exit up to a time limit and leaves the child alone on a time-out.
//
// run_child_captured is the typical runner built from both: it starts the child with both
// output streams piped, captures them on two threads, waits with the time limit, terminates
// the child (and its process group) on a time-out, and gives the exit status with both outputs.
// All of it blocks; callers on the asynchronous runtime run it on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "platform/process.h"

namespace corvane {

inline constexpr std::size_t kChildOutputLimit = 1048576;
inline constexpr std::size_t kCaptureChunkBytes = 8192;

// Durations of the runner; tests may shorten them.
struct ChildRunTimings {
  // After a time-out and termination: how long to wait for the child to exit.
  std::chrono::milliseconds exit_after_terminate{2000};
  // After a normal exit: how long to wait for the capture tasks to reach the end of the output
  // (a grandchild that inherited the pipe may hold it open).
  std::chrono::milliseconds capture_grace{250};
  // How often a capture task looks at its stop request while the stream is silent.
  std::chrono::milliseconds stop_poll{20};
};

// The bytes captured from one stream, at most kChildOutputLimit.
class SharedOutputBuffer {
 public:
  // Appends what fits below the limit; returns the bytes kept.
  std::size_t append(std::string_view bytes);
  // A copy of the contents (used also when a holder of the lock failed).
  std::string contents();

 private:
  PoisonableMutex<std::string> bytes_;
};

// Drains the stream into the buffer until its end (success), a read error (returned; what was
// kept stays), or a stop request (success). Closes the stream when it ends.
Status capture_child_output(platform::PipeEnd stream, SharedOutputBuffer& buffer,
                            const std::atomic<bool>& stop_requested,
                            std::chrono::milliseconds stop_poll = ChildRunTimings{}.stop_poll);

// Closes the child's standard input (if held), then waits for its exit up to the time limit.
// The exit status, nothing on a time-out (the child is left running), or the wait error.
Result<std::optional<platform::ExitStatus>> wait_child_with_timeout(platform::ChildProcess& child,
                                                                    std::chrono::milliseconds time_limit);

struct ChildOutput {
  platform::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// The typical runner; `options` gets both output streams piped. Error texts: "{label}: {e}"
// (start or wait failure), "{label} timed out after {ms}ms and was terminated",
// "{label} stdout task: {e}", "{label} stderr task: {e}", "{label} stdout: {e}",
// "{label} stderr: {e}" (stdout checks first), "{label} was abandoned by its caller and
// terminated".
//
// `abandoned`, when given, is looked at every `stop_poll` while the child runs: once it is set
// (the caller stopped waiting) the child is ended at once instead of at its time limit. On a
// time-out or abandonment the child's whole process tree is ended: its process group and every
// process it started, also those that lead groups of their own.
Result<ChildOutput> run_child_captured(std::string_view label, platform::ProcessOptions options,
                                       std::chrono::milliseconds time_limit,
                                       const ChildRunTimings& timings = {},
                                       std::shared_ptr<const std::atomic<bool>> abandoned = nullptr);

}  // namespace corvane
