// One client connection of the control pipe: read a request line, decode it, execute it, write
// exactly one reply line, and read the next, until the client leaves, a limit is reached or the
// helper stops. Every wait on the client is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "control_pipe/client_slots.h"
#include "control_pipe/command_execution.h"
#include "control_pipe/stop_signal.h"
#include "platform/named_pipe.h"

namespace corvane::helper {

struct SessionLimits {
  std::size_t max_line_bytes = 65536;
  std::size_t read_chunk_bytes = 4096;
  std::chrono::nanoseconds first_request_timeout = std::chrono::seconds(2);
  std::chrono::nanoseconds next_request_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds lifetime = std::chrono::seconds(60);
  std::uint64_t max_requests = 128;
  std::chrono::milliseconds reply_write_timeout{2000};
};

// Writes the reply and one line feed within the write time-out. Errors: "IPC response write
// timeout", "IPC response write failed: {e}". The connection stays open.
boost::asio::awaitable<Status> write_pipe_reply(platform::PipeStream& stream, std::string_view reply,
                                                std::chrono::milliseconds timeout);

// Reads request lines from a pipe with the session's framing rules: lines end in a line feed,
// one carriage return before it is dropped, at most `max_line_bytes` bytes, UTF-8 required;
// bytes after a line stay for the next call.
//
// With a stop signal, a line not yet complete when the signal is set is given up (`stopped`):
// no read starts once it is set, and a read it cancels (`PipeStream::cancel`) ends the call.
//
// The time-out is kept by one timer for the reader's whole life rather than one per read: a
// read only moves the deadline, and the timer, when it fires before the deadline it finds, waits
// again until then; a read still waiting at the deadline is cancelled.
class RequestLineReader {
 public:
  enum class Outcome { line, closed, failed, stopped };
  struct Read {
    Outcome outcome = Outcome::closed;
    std::string text;  // the line, or the failure text
  };

  RequestLineReader(platform::PipeStream& stream, const SessionLimits& limits,
                    const HelperStopSignal* stop = nullptr)
      : stream_(stream), limits_(limits), stop_(stop) {}
  ~RequestLineReader();
  RequestLineReader(const RequestLineReader&) = delete;
  RequestLineReader& operator=(const RequestLineReader&) = delete;

  // One line within `timeout` (the whole time-out of this call, used in the time-out text).
  boost::asio::awaitable<Read> read_line(std::chrono::nanoseconds timeout);

  struct Deadline;

 private:
  bool stopped() const { return stop_ != nullptr && stop_->is_set(); }

  platform::PipeStream& stream_;
  const SessionLimits& limits_;
  const HelperStopSignal* stop_;
  std::shared_ptr<Deadline> deadline_;
  std::string pending_;
  std::string chunk_;
};

// Runs the session to its end. `stop` is raised after the reply to "shutdown". The session holds
// its client's slot (`lease`, may be null) for its whole life, marks it idle while it waits for a
// request, and ends without a reply when the slot is taken back for a newer connection
// (client_slots.h).
boost::asio::awaitable<void> handle_ipc_client(platform::PipeStream stream,
                                               std::shared_ptr<CommandContext> context,
                                               std::shared_ptr<HelperStopSignal> stop, SessionLimits limits,
                                               std::shared_ptr<ClientSlots::Lease> lease);

}  // namespace corvane::helper
