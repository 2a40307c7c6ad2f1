// The link broker server: the descriptor file `cvcli_broker.json` in the data folder, and the
// listener on the broker pipe that serves each client connection as a task of its own.
//
// One connection carries one exchange: the client's request line (read within the bound of
// `LinkBrokerTimings::request_read_timeout`), one response line, then the connection closes.
// Only the current user and the system may connect. After any failure of the pipe the listener
// writes the descriptor again (same endpoint and capability), waits
// `LinkBrokerTimings::listener_restart_delay` and serves again; connections being served go on.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/client_subsystems.h"
#include "base/result.h"
#include "link_broker/broker_state.h"
#include "platform/named_pipe.h"
#include "shell/app.h"

namespace corvane::client {

// The user id the system account stands for on this machine.
inline constexpr std::uint32_t kSystemUserId = 0;

// Writes the descriptor atomically and privately into the data folder. Errors: the data-file
// writer's text.
Status write_broker_descriptor(const BrokerState& state);

// Writes the descriptor, then starts the listener as a detached task on `executor` (the shared
// runtime when none is given). A descriptor that cannot be written fails the start and no
// listener runs.
Status start_link_broker(shell::App& app, std::shared_ptr<BrokerState> state);
Status start_link_broker(shell::App& app, std::shared_ptr<BrokerState> state,
                         const boost::asio::any_io_executor& executor);

// The listener task; it never ends on its own.
boost::asio::awaitable<void> run_broker_listener(shell::App& app, std::shared_ptr<BrokerState> state);

// Whether a client of this user may use the broker: the broker's own user and the system.
bool broker_peer_allowed(std::uint32_t peer_uid, std::uint32_t own_uid);

// Serves one connection: the request, its checks and its one response. A connection that ends
// without a response is logged with the reason (the returned error) before it is closed.
boost::asio::awaitable<Status> handle_broker_connection(shell::App& app, platform::PipeStream stream);

// The set-up seam: new_broker_state and start_link_broker.
LinkBrokerSeam link_broker_seam();

}  // namespace corvane::client
