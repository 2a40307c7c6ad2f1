// The control pipe listener: claims the pipe name as its first instance (5 attempts, asking an
// older owner of its own account to leave when running as the service, refusing to run beside a
// holder of another account), then serves it until the stop signal is seen true: a few instances
// listening at any time, the next created as soon as a client takes one (before that client is
// served). At most 32 sessions run at once, shared fairly between the clients' accounts
// (client_slots.h); instances keep listening beside them, so that a connection of an account
// that holds fewer sessions than others is always seen and let in. The name's instances are
// bounded (sessions and listening instances together); a client beyond them is refused as busy
// (231) by the system.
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
  // Sessions at once.
  std::size_t max_clients = 32;
  // Sessions one client account may hold at once (the helper's own account is not limited).
  std::size_t max_clients_per_account = 8;
  // Instances kept listening while clients are served, so that clients arriving together are
  // not refused as busy and a new account's connection is seen while every session is taken.
  std::size_t spare_instances = 16;
  // The name's bound of instances: every session and every listening instance.
  std::uint32_t max_instances() const { return static_cast<std::uint32_t>(max_clients + spare_instances); }
  std::uint32_t claim_attempts = 5;
  std::chrono::milliseconds claim_backoff_base{500};
  std::chrono::milliseconds takeover_exchange{2000};
  std::chrono::milliseconds takeover_probe_interval{500};
  std::uint32_t takeover_probes = 6;
  std::chrono::milliseconds recreate_backoff_base{100};
  std::uint32_t recreate_backoff_max_exponent = 5;
};

// The pipe's access rule: full access for the system and administrators, reading and writing of
// data for interactively logged-on users (they may not add instances of the name), nothing for
// anyone else; and the name's bound of instances.
platform::PipeInstanceOptions control_pipe_instance_options(bool first_instance,
                                                            const ListenerTimings& timings);

// Creates one instance of the control pipe.
Result<platform::PipeServerInstance> create_pipe_instance(const boost::asio::any_io_executor& executor,
                                                          bool first_instance,
                                                          const ListenerTimings& timings);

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
