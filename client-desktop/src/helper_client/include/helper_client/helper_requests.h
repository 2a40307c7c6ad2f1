// What the desktop client says to the helper: the tunnel start with its recovery of a lost
// acknowledgement, the confirmations of an uncertain stop or pause, and the check that the
// helper answering on the pipe is the service's own process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "helper_contracts/helper_records.h"

namespace corvane::client {

// The connect flow's marker for "a live tunnel may exist; retry warm".
inline constexpr std::string_view kWarmConnectRetryMarker = "__CORVANE_WARM_CONNECT_RETRY__:";

struct TunnelStartInputs {
  std::string zet_bin;
  std::string identity_path;
  std::optional<std::string> dns_ip_range{};
  std::vector<std::string> dns_resolver_domains{};
  std::vector<std::string> warmup_hosts{};
  std::optional<std::vector<helper::ControllerHostOverride>> controller_hosts{};
};

// The "ziti_start" request object (empty lists left out; controller hosts whenever given).
Json build_ziti_start_request(const TunnelStartInputs& inputs);

// The start reply line, or the "ziti_status" reply that proved the start after a lost reply.
boost::asio::awaitable<Result<std::string>> start_tunnel_via_helper(TunnelStartInputs inputs);

boost::asio::awaitable<bool> confirm_stop_after_uncertain_error(std::string error);
boost::asio::awaitable<bool> confirm_pause_after_uncertain_error(std::string error);

// The service's process id when the service manager reports the same running process twice and
// the process serving the pipe's "status" answer (as the operating system reports the
// connection's server) is that process; nothing when not confirmed; an error only when reading
// the service identity fails.
boost::asio::awaitable<Result<std::optional<std::uint32_t>>> query_helper_status_after_change(
    std::chrono::milliseconds limit);

}  // namespace corvane::client
