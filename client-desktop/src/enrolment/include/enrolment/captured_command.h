// Runs a prepared child process with its standard input on the null device, captures standard
// output and standard error concurrently up to a limit each, and waits with a time-out. On the
// time-out or a failed wait the child (and its process group) is killed, waited for at most
// 2 s, and the readers are stopped before the failure is reported. Dropping the run kills the
// child. Nothing is logged; the caller judges the output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "platform/process.h"

namespace corvane::client {

struct CapturedCommandOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::uint32_t status = 0;
  bool truncated = false;  // bytes of either stream were dropped at the limit
};

// Durations of the runner after the child's exit or time-out; tests may shorten them.
struct CapturedCommandTimings {
  std::chrono::milliseconds reader_grace{250};
  std::chrono::milliseconds kill_wait{2000};
  std::chrono::milliseconds poll{20};
};

// Errors: "spawn command: {e}", "command stdout unavailable", "command stderr unavailable",
// "stdout capture task: {e}", "read stdout: {e}", "stderr capture task: {e}", "read stderr: {e}",
// "wait command: {e}", "command timed out after {whole seconds}s".
boost::asio::awaitable<Result<CapturedCommandOutput>> run_captured_command(platform::ProcessOptions command,
                                                                           std::chrono::milliseconds timeout,
                                                                           std::size_t capture_limit,
                                                                           CapturedCommandTimings timings);

}  // namespace corvane::client
