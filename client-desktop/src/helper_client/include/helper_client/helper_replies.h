// Reading the helper's reply lines: the strict reader of "ziti_status" replies, the yes/no
// readers that each prove one fact about a reply, the command acknowledgement, and the
// sanitiser that every helper-supplied error text passes before it reaches a user or a log.
// All readers are pure; the yes/no readers never fail (anything unusable is false).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace corvane::client {

inline constexpr std::size_t kHelperErrorTextLimit = 1024;

// The client's view of a "ziti_status" reply.
struct HelperStatusView {
  bool running = false;
  bool lifecycle_busy = false;
  bool network_enabled = false;
  std::uint64_t resolver_count = 0;
  bool fully_ready = false;
  bool router_connected = false;
  std::uint64_t services_count = 0;
  std::optional<bool> dns_healthy;
  bool dns_ready_flushed = false;
  std::optional<bool> data_plane_healthy;
  std::uint64_t data_plane_successes = 0;
  std::optional<std::string> identity_path;
  std::optional<std::string> last_error;  // sanitised
  friend bool operator==(const HelperStatusView&, const HelperStatusView&) = default;
};

// Trims Unicode white space, turns C0 and C1 control characters into spaces and cuts the text to
// at most `limit` bytes at a character boundary.
std::string sanitize_helper_text(std::string_view text, std::size_t limit);

// "Invalid {name} JSON: {e}".
Result<OrderedJson> parse_helper_json_reply(std::string_view name, std::string_view line);
// "Unable to query helper ziti stats: {e}" / "Unable to query helper ziti status: {e}", or the
// parse text.
Result<OrderedJson> query_helper_ziti_stats(const Result<std::string>& reply);
Result<OrderedJson> query_helper_ziti_status(const Result<std::string>& reply);

// The acknowledgement of "ziti_stop" and "ziti_pause".
Status check_helper_command_ack(std::string_view line, std::string_view name);

Result<HelperStatusView> parse_running_helper_status(std::string_view line);

bool helper_status_fully_ready(std::string_view line);
bool helper_status_matches_identity(std::string_view line, std::string_view identity_path);
bool helper_status_confirms_cleanup(std::string_view line);
bool helper_lifecycle_idle(std::string_view line);
bool helper_status_is_connected_or_idle(std::string_view line);
std::optional<std::uint32_t> helper_pid_from_status_reply(std::string_view line);

}  // namespace corvane::client
