// The stop sources of the helper daemon: the service manager's Stop and Shutdown controls
// (carried by the stop-request channel from the control handler's thread), and the console's
// Ctrl+C. Both end in the daemon's HelperStopSignal, as does a client's "shutdown".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "control_pipe/stop_signal.h"

namespace corvane::helper {

// An unbounded queue of empty stop messages. Sending never waits; a send after the receiving end
// was released fails silently. The receiving end is polled without waiting.
class StopRequestChannel {
 public:
  enum class Poll { message, empty, disconnected };

  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender();
    // False when the receiving end is gone.
    bool send() const;

   private:
    friend class StopRequestChannel;
    struct State;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();
    Poll try_receive() const;

   private:
    friend class StopRequestChannel;
    explicit Receiver(std::shared_ptr<Sender::State> state) : state_(std::move(state)) {}
    std::shared_ptr<Sender::State> state_;
  };

  static std::pair<Sender, Receiver> create();
};

inline constexpr std::chrono::milliseconds kScmStopPollInterval{100};

// Polls the channel every `poll` until a message (logs "Received SCM stop signal" and sets the
// signal), a disconnection (warns "SCM stop channel disconnected; shutting down helper" and sets
// it) or the signal is already set (nothing).
boost::asio::awaitable<void> run_scm_stop_watcher(StopRequestChannel::Receiver receiver,
                                                  std::shared_ptr<HelperStopSignal> stop,
                                                  std::chrono::milliseconds poll);

// Waits for the first Ctrl+C (SIGINT here), then logs "Received Ctrl+C" and sets the signal.
// When the registration fails it warns "Ctrl+C handler unavailable; SCM/IPC shutdown remains
// active" and ends.
boost::asio::awaitable<void> run_ctrl_c_listener(std::shared_ptr<HelperStopSignal> stop);

}  // namespace corvane::helper
