// The control pipe listener: claims the pipe name as its first instance (5 attempts, asking an
// older owner of its own account to leave when running as the service, refusing to run beside a
// holder of another account), then serves it until the stop signal is seen true: a few instances
// listening at any time, the next created as soon as a client takes one (before that client is
// served), and at most 32 instances in all, so a client beyond them is refused as busy (231) by
// the system instead of being accepted and dropped. Each client account holds at most a share of
// the sessions (client_slots.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "control_pipe/client_session.h"
#include "control_pipe/command_execution.h"
#include "control_pipe/stop_signal.h"
#include "platform/named_pipe.h"

namespace corvane::helper {

struct ListenerTimings {
  // Instances in all (listening and serving); a client beyond them is refused as busy (231).
  std::size_t max_clients = 32;
  // Sessions one client account may hold at once (the helper's own account is not limited).
  std::size_t max_clients_per_account = 8;
  // Instances kept listening while clients are served, so that clients arriving together are
  // not refused as busy.
  std::size_t spare_instances = 16;
  std::uint32_t claim_attempts = 5;
  std::chrono::milliseconds claim_backoff_base{500};
  std::chrono::milliseconds takeover_exchange{2000};
  std::chrono::milliseconds takeover_probe_interval{500};
  std::uint32_t takeover_probes = 6;
  std::chrono::milliseconds recreate_backoff_base{100};
  std::uint32_t recreate_backoff_max_exponent = 5;
};

// The pipe's access rule: full access for the system and administrators, read and write for
// interactively logged-on users, nothing for anyone else.
platform::PipeInstanceOptions control_pipe_instance_options(bool first_instance);

// Creates one instance of the control pipe.
Result<platform::PipeServerInstance> create_pipe_instance(const boost::asio::any_io_executor& executor,
                                                          bool first_instance);

struct PipeOwned {
  platform::PipeServerInstance instance;
};
struct DuplicateExit {};
using ClaimOutcome = std::variant<PipeOwned, DuplicateExit, Error>;

// The claim. Error text: "Cannot create Named Pipe after 5 attempts (stale helper?)".
boost::asio::awaitable<ClaimOutcome> claim_control_pipe(bool service_mode, const ListenerTimings& timings);

// Sends {"cmd":"shutdown"} over an open client connection and reads one reply line, all within
// `exchange`; true only when the reply is an object whose `status` is "shutdown". Never fails.
boost::asio::awaitable<bool> request_old_helper_shutdown(platform::PipeStream& stream,
                                                         std::chrono::milliseconds exchange);

// Serves the pipe until the stop signal is seen true.
boost::asio::awaitable<void> serve_control_pipe(platform::PipeServerInstance instance,
                                                std::shared_ptr<CommandContext> context,
                                                std::shared_ptr<HelperStopSignal> stop,
                                                ListenerTimings timings, SessionLimits limits);

}  // namespace corvane::helper
