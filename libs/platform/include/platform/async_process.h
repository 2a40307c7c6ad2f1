// Waiting for a child process without a thread or a timer: reading its output pipes and
// noticing its exit on the runtime's event loop (overlapped reads and a wait on the process
// handle on Windows; epoll on the pipe and on the pidfd here). An idle child costs no wake-ups.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "platform/process.h"

namespace corvane::platform {

// Reads one pipe end asynchronously; the reader owns the pipe from now on. Used by one task at a
// time; destroying the reader closes the pipe.
class AsyncPipeReader {
 public:
  AsyncPipeReader(const boost::asio::any_io_executor& executor, PipeEnd pipe);
  AsyncPipeReader(AsyncPipeReader&&) noexcept;
  AsyncPipeReader& operator=(AsyncPipeReader&&) noexcept;
  ~AsyncPipeReader();

  // What is there, at most buffer.size() bytes, once at least one byte is; 0 at the end of the
  // stream. Errors: the system's, 6 when the pipe is closed.
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> buffer);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Waits until the child ends and reaps it: its exit status. The child must not be waited for
// elsewhere meanwhile. Cancellable through asio's per-operation cancellation.
boost::asio::awaitable<Result<ExitStatus>> wait_for_exit_async(ChildProcess& child);

}  // namespace corvane::platform
