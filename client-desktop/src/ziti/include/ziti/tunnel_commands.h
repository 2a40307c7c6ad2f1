// The interface's tunnel commands: connect, disconnect and the state query with its
// reconciliation against the helper, the network-change hint and statistics, the direct tunnel
// commands, and the forced re-enrolment. Each body returns the JSON result or the error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "app/command_dispatcher.h"
#include "base/json.h"
#include "base/result.h"
#include "shell/app.h"
#include "ziti/connect_flow.h"

namespace corvane::client {

inline constexpr std::string_view kDemotedErrorPrefix = "VPN helper is not ready: ";
// Polls of a joining connect (100 ms each) and the number its failure names.
inline constexpr int kJoinPolls = 10640;
inline constexpr int kJoinSettleSeconds = 1064;

struct TunnelCommandOptions {
  ConnectFlowOptions flow{};
  std::chrono::milliseconds join_poll{100};
  // Whole Unix seconds for the state query's failure window (the system clock when empty).
  std::function<std::uint64_t()> unix_now{};
};

boost::asio::awaitable<Result<OrderedJson>> connect_vpn(shell::App& app, AppState& state,
                                                        bool preserve_intent_on_failure,
                                                        std::uint64_t expected_auth_generation,
                                                        TunnelCommandOptions options);
boost::asio::awaitable<Result<OrderedJson>> disconnect_vpn(shell::App& app, AppState& state,
                                                           std::uint64_t expected_auth_generation);
boost::asio::awaitable<Result<OrderedJson>> get_vpn_state(AppState& state, TunnelCommandOptions options);
// The forms with the default options and seams are overloads, not default arguments (see
// docs/coroutines.md).
boost::asio::awaitable<Result<OrderedJson>> connect_vpn(shell::App& app, AppState& state,
                                                        bool preserve_intent_on_failure,
                                                        std::uint64_t expected_auth_generation);
boost::asio::awaitable<Result<OrderedJson>> get_vpn_state(AppState& state);

boost::asio::awaitable<Result<OrderedJson>> notify_ziti_network_change(AppState& state);
boost::asio::awaitable<Result<OrderedJson>> get_vpn_stats();

// Starts the tunnel from the stored identity under the connection operation lock. The runtime
// identity copy stays after a successful start (the tunnel program reads it) and is removed when
// the start fails; a reply that reports a failure (last_error, or running false) fails.
boost::asio::awaitable<Result<OrderedJson>> ziti_tunnel_start(
    AppState& state, std::optional<std::filesystem::path> resource_dir, ConnectFlowSeams seams);
boost::asio::awaitable<Result<OrderedJson>> ziti_tunnel_start(
    AppState& state, std::optional<std::filesystem::path> resource_dir);
boost::asio::awaitable<Result<OrderedJson>> ziti_tunnel_stop();
boost::asio::awaitable<Result<OrderedJson>> ziti_tunnel_status();
boost::asio::awaitable<Result<OrderedJson>> ziti_tunnel_stats();

boost::asio::awaitable<Result<OrderedJson>> ziti_force_reenroll(AppState& state,
                                                                std::uint64_t expected_auth_generation);

// connect_vpn, disconnect_vpn, get_vpn_state, notify_ziti_network_change, get_vpn_stats,
// ziti_tunnel_start/stop/status/stats and ziti_force_reenroll.
Status register_tunnel_commands(CommandRegistry& registry, TunnelCommandOptions options = {});

}  // namespace corvane::client
