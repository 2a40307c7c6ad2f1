// The records that cross the helper's control pipe "\\.\pipe\corvane-vpn" and that the tunnel
// supervisor and the DNS policy exchange with the pipe server.
//
// Plain values: made for one request or reply and dropped afterwards. Their JSON forms (key
// order, null handling, escapes) are written and read by control_pipe/protocol.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::helper {

// A fixed IPv4 address for one of the tunnel controller's host names.
struct ControllerHostOverride {
  std::string host;
  std::string ip;
  friend bool operator==(const ControllerHostOverride&, const ControllerHostOverride&) = default;
};

// One request line. Keys 2 to 8 are absent when missing or null in the request.
struct HelperCommand {
  std::string cmd;
  std::optional<std::string> identity_path{};
  std::optional<std::string> identity_dir{};
  std::optional<std::string> zet_bin{};
  std::optional<std::string> dns_ip_range{};
  std::optional<std::vector<std::string>> dns_resolver_domains{};
  std::optional<std::vector<std::string>> warmup_hosts{};
  std::optional<std::vector<ControllerHostOverride>> controller_hosts{};
  friend bool operator==(const HelperCommand&, const HelperCommand&) = default;
};

// The identity reply of "status" and "shutdown" and the whole content of the status file.
// `tunnel_ip`, `since` and `error` are left out of the JSON when absent; the helper never sets
// them.
struct HelperReply {
  std::string status;  // "idle" or "shutdown"
  std::uint32_t helper_pid = 0;
  std::optional<std::string> tunnel_ip{};
  std::optional<std::string> since{};
  std::optional<std::string> error{};
  friend bool operator==(const HelperReply&, const HelperReply&) = default;
};

// The tunnel supervisor's status snapshot: 18 fields in this order (absent values are written as
// null).
struct SupervisorStatus {
  bool running = false;
  bool lifecycle_busy = false;
  bool network_enabled = false;
  std::uint64_t resolver_count = 0;
  bool process_cleanup_confirmed = true;
  std::optional<std::uint32_t> pid{};
  std::optional<std::string> started_at{};  // RFC 3339, UTC
  std::optional<std::string> identity_path{};
  std::optional<std::string> last_error{};
  std::uint32_t restarts = 0;
  std::vector<std::string> stdout_tail{};  // oldest first, at most 40
  bool fully_ready = false;
  bool router_connected = false;
  std::uint64_t services_count = 0;
  std::optional<bool> dns_healthy{};
  bool dns_ready_flushed = false;
  std::optional<bool> data_plane_healthy{};
  std::uint64_t data_plane_successes = 0;
  friend bool operator==(const SupervisorStatus&, const SupervisorStatus&) = default;
};

// The statistics reply of "ziti_stats", 8 fields in this order.
struct TunnelStats {
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::vector<std::string> services{};
  bool router_connected = false;
  bool network_enabled = false;
  std::optional<bool> dns_healthy{};
  bool dns_ready_flushed = false;
  bool lifecycle_busy = false;
  friend bool operator==(const TunnelStats&, const TunnelStats&) = default;
};

// The checked parameters of one tunnel start, as the pipe server's request validation produces
// them (the validated start request) and the supervisor records them.
struct TunnelStartRequest {
  // Canonical host path text of the identity file; it lies inside the profile of the user that
  // sent the request and ends with one of the managed identity-file suffixes.
  std::string identity_path;
  // Host path text of the profile folder of the user that sent the request: every launch checks
  // the identity path against it again (helper_contracts/identity_path.h).
  std::string client_profile;
  // Always the managed tunnel program (helper_paths.h: managed_tunnel_program_path()), never
  // the request's text: a link could be re-pointed between the check and the launch.
  std::string zet_bin;
  std::optional<std::string> dns_ip_range{};                       // absent or exactly kDefaultDnsIpRange
  std::optional<std::vector<std::string>> dns_resolver_domains{};  // normalised, at most 16
  std::optional<std::vector<std::string>> warmup_hosts{};          // normalised, at most 64
  std::optional<std::vector<ControllerHostOverride>> controller_hosts{};  // at most 16, valid
  friend bool operator==(const TunnelStartRequest&, const TunnelStartRequest&) = default;
};

// The tunnel's DNS range when a request names none.
inline constexpr const char* kDefaultDnsIpRange = "100.64.10.1/24";

// Name-resolution rules: DNS domain -> DNS server address, ordered by domain.
using ResolverMap = std::map<std::string, std::string>;

}  // namespace corvane::helper
