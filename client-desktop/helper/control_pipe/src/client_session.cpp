#include "control_pipe/client_session.h"

#include <algorithm>
#include <array>
#include <functional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/utf8.h"
#include "control_pipe/protocol.h"
#include "files/logging.h"
#include "platform/os_error.h"

namespace corvane::helper {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_helper";

std::string timeout_text(std::chrono::nanoseconds timeout) {
  return "IPC request timed out after " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()) + "ms";
}

std::string too_long_text(const SessionLimits& limits) {
  return "IPC request exceeds " + std::to_string(limits.max_line_bytes) + " bytes";
}

// The session's stop watch: cancels the read of a session that waits for its next request (a
// plain function, so that no lambda is built inside the session's coroutine).
std::function<void()> cancel_read_while_awaiting(platform::PipeStream& stream, const bool& awaiting_request) {
  return [&stream, &awaiting_request] {
    if (awaiting_request) stream.cancel();
  };
}

// Registers the session's way of closing an idle read with its slot, and takes it back when the
// session ends (both on the session's executor).
class EvictionWatch {
 public:
  EvictionWatch(std::shared_ptr<ClientSlots::Lease> lease, std::function<void()> cancel)
      : lease_(std::move(lease)) {
    if (lease_) lease_->on_evict(std::move(cancel));
  }
  ~EvictionWatch() {
    if (lease_) lease_->on_evict(nullptr);
  }
  EvictionWatch(const EvictionWatch&) = delete;
  EvictionWatch& operator=(const EvictionWatch&) = delete;

 private:
  std::shared_ptr<ClientSlots::Lease> lease_;
};

}  // namespace

// The reader's deadline timer, shared with its pending wait. `stream` is dropped when the reader
// goes, so a wait that ends later touches nothing else.
struct RequestLineReader::Deadline {
  explicit Deadline(const asio::any_io_executor& executor, platform::PipeStream& s)
      : timer(executor), stream(&s) {}
  asio::steady_timer timer;
  platform::PipeStream* stream;
  Clock::time_point deadline{};
  bool reading = false;  // a read waits for bytes
  bool expired = false;  // that read was cancelled at its deadline
  bool waiting = false;  // the timer waits
  std::uint64_t wait_id = 0;
};

namespace {

void wait_for_deadline(const std::shared_ptr<RequestLineReader::Deadline>& state);

void deadline_reached(const std::shared_ptr<RequestLineReader::Deadline>& state, std::uint64_t wait_id,
                      const boost::system::error_code& ec) {
  if (wait_id != state->wait_id) return;  // a wait replaced by an earlier deadline
  state->waiting = false;
  if (ec || state->stream == nullptr || !state->reading) return;
  if (Clock::now() < state->deadline) {
    wait_for_deadline(state);  // the deadline moved on since this wait began
    return;
  }
  state->expired = true;
  state->stream->cancel();
}

void wait_for_deadline(const std::shared_ptr<RequestLineReader::Deadline>& state) {
  state->waiting = true;
  const std::uint64_t wait_id = ++state->wait_id;
  state->timer.expires_at(state->deadline);
  state->timer.async_wait(
      [state, wait_id](const boost::system::error_code& ec) { deadline_reached(state, wait_id, ec); });
}

// Marks a read as waiting until `deadline`; the timer is set again only when it does not wait
// already or waits past the deadline.
void begin_read(const std::shared_ptr<RequestLineReader::Deadline>& state, Clock::time_point deadline) {
  state->deadline = deadline;
  state->reading = true;
  state->expired = false;
  if (!state->waiting || state->timer.expiry() > deadline) wait_for_deadline(state);
}

}  // namespace

RequestLineReader::~RequestLineReader() {
  if (!deadline_) return;
  deadline_->stream = nullptr;
  deadline_->timer.cancel();
}

asio::awaitable<Status> write_pipe_reply(platform::PipeStream& stream, std::string_view reply,
                                         std::chrono::milliseconds timeout) {
  std::string line(reply);
  line.push_back('\n');
  Status written = co_await stream.write_all(line, timeout);
  if (written) co_return written;
  if (written.error().is_os(platform::os_error::kTimeout)) co_return Error("IPC response write timeout");
  co_return Error("IPC response write failed: " + written.error().message());
}

asio::awaitable<RequestLineReader::Read> RequestLineReader::read_line(std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // One buffer for all of the session's reads, not a fresh zero-filled one per request.
  if (chunk_.size() != limits_.read_chunk_bytes) chunk_.assign(limits_.read_chunk_bytes, '\0');
  std::string& chunk = chunk_;
  for (;;) {
    auto feed = pending_.find('\n');
    if (feed != std::string::npos) {
      if (feed > limits_.max_line_bytes) co_return Read{Outcome::failed, too_long_text(limits_)};
      std::string line = pending_.substr(0, feed);
      pending_.erase(0, feed + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!is_valid_utf8(line)) co_return Read{Outcome::failed, "IPC request is not valid UTF-8"};
      co_return Read{Outcome::line, std::move(line)};
    }
    if (pending_.size() > limits_.max_line_bytes) co_return Read{Outcome::failed, too_long_text(limits_)};
    if (stopped()) co_return Read{Outcome::stopped, {}};
    if (Clock::now() >= deadline) co_return Read{Outcome::failed, timeout_text(timeout)};
    if (!deadline_) {
      auto executor = co_await asio::this_coro::executor;
      deadline_ = std::make_shared<Deadline>(executor, stream_);
    }
    begin_read(deadline_, deadline);
    auto read = co_await stream_.read_some(std::span<char>(chunk.data(), chunk.size()));
    deadline_->reading = false;
    if (!read) {
      // A read cancelled by the stop, or one that failed as the helper stopped: no reply is due.
      if (stopped()) co_return Read{Outcome::stopped, {}};
      if (deadline_->expired) co_return Read{Outcome::failed, timeout_text(timeout)};
      co_return Read{Outcome::failed, "IPC request read failed: " + read.error().message()};
    }
    if (*read == 0) {
      if (pending_.empty()) co_return Read{Outcome::closed, {}};
      if (pending_.size() > limits_.max_line_bytes) co_return Read{Outcome::failed, too_long_text(limits_)};
      co_return Read{Outcome::failed, "IPC client closed with an incomplete request"};
    }
    pending_.append(chunk.data(), *read);
  }
}

asio::awaitable<void> handle_ipc_client(platform::PipeStream stream, std::shared_ptr<CommandContext> context,
                                        std::shared_ptr<HelperStopSignal> stop, SessionLimits limits,
                                        std::shared_ptr<ClientSlots::Lease> lease) {
  const auto opened_at = Clock::now();
  std::uint64_t handled_requests = 0;
  const ClientIdentity client{stream.peer().pid, stream.peer().uid};
  RequestLineReader reader(stream, limits, stop.get());
  // The stop is watched once for the whole session instead of being raced against every read:
  // when it comes while the session waits for a request, that read is cancelled; at any other
  // point the session sees it before its next read. Giving the slot up for a newer connection
  // (client_slots.h) cancels that read the same way.
  bool awaiting_request = false;
  auto executor = co_await asio::this_coro::executor;
  std::function<void()> on_stop = cancel_read_while_awaiting(stream, awaiting_request);
  const auto stop_watch = stop->watch(executor, std::move(on_stop));
  const EvictionWatch eviction(lease, cancel_read_while_awaiting(stream, awaiting_request));
  for (;;) {
    if (stop->is_set()) co_return;
    const auto elapsed = Clock::now() - opened_at;
    if (handled_requests >= limits.max_requests || elapsed >= limits.lifetime) {
      log_debug(kLogTarget, "closing helper IPC client after session budget",
                {display_field("handled_requests", handled_requests)});
      co_return;
    }
    std::chrono::nanoseconds timeout =
        handled_requests == 0 ? limits.first_request_timeout : limits.next_request_timeout;
    timeout =
        std::min(timeout, std::chrono::duration_cast<std::chrono::nanoseconds>(limits.lifetime - elapsed));

    awaiting_request = true;
    if (lease) lease->set_idle(true);
    auto read = co_await reader.read_line(timeout);
    awaiting_request = false;
    if (lease && lease->evicted()) {
      log_debug(kLogTarget, "closed an idle helper IPC client to make room for a newer connection",
                {display_field("uid", client.uid)});
      co_return;
    }
    if (lease) lease->set_idle(false);
    if (read.outcome == RequestLineReader::Outcome::stopped) co_return;
    if (read.outcome == RequestLineReader::Outcome::closed) co_return;
    if (read.outcome == RequestLineReader::Outcome::failed) {
      log_warn(kLogTarget, "closing malformed or stalled helper IPC client",
               {text_field("error", read.text)});
      (void)co_await write_pipe_reply(stream, encode_error_reply(read.text), limits.reply_write_timeout);
      co_return;
    }
    if (handled_requests < UINT64_MAX) ++handled_requests;
    auto command = decode_helper_command(read.text);
    if (!command) {
      log_warn(kLogTarget, "invalid helper IPC JSON", {text_field("error", command.error().message())});
      if (!co_await write_pipe_reply(stream, encode_error_reply("invalid JSON command"),
                                     limits.reply_write_timeout)) {
        co_return;
      }
      continue;
    }
    CommandOutcome outcome = co_await execute_helper_command(*command, client, context);
    Status written = co_await write_pipe_reply(stream, outcome.reply, limits.reply_write_timeout);
    if (outcome.shutdown) {
      stop->set();
      co_return;
    }
    if (!written) co_return;
  }
}

}  // namespace corvane::helper
