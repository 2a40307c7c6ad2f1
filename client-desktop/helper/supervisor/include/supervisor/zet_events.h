// The tunnel program's event pipe "\\.\pipe\ziti-edge-tunnel-event.sock": one JSON value per
// line, at most kEventLineLimit bytes with the line feed. The helper only reads it. Each message
// it understands ("status", "controller", "bulkservice") is reduced to a ZetStatusSummary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/named_pipe.h"

namespace corvane::helper {

inline constexpr std::string_view kZetEventPipe = "\\\\.\\pipe\\ziti-edge-tunnel-event.sock";
inline constexpr std::size_t kEventLineLimit = 4194304;
inline constexpr std::size_t kEventListLimit = 4096;  // identities, services per identity, added services

struct ZetStatusSummary {
  std::vector<std::string> service_names{};  // message order, duplicates kept
  std::vector<std::string> host_names{};
  bool ready = false;
  friend bool operator==(const ZetStatusSummary&, const ZetStatusSummary&) = default;
};

// One line as exactly one JSON value (white space around it allowed, nesting at most 128 deep,
// keys unique); the parser's message otherwise.
Result<nlohmann::json> parse_zet_line(std::string_view line);

// A "status" message with at least one usable identity (active, loaded, not waiting for
// external sign-in, not deleted), with the services of the usable identities; else nothing.
std::optional<ZetStatusSummary> summarize_zet_status(const nlohmann::json& message);

// A service name as recorded: trimmed of white space, 1 to 512 bytes, no control characters.
std::optional<std::string> accepted_service_name(std::string_view raw);

// Adds what one service object contributes: its trimmed name (1 to 512 bytes, no control
// characters) and the host names of its host addresses. Inaccessible services add nothing.
void collect_intercepted_hostnames(const nlohmann::json& service, ZetStatusSummary& summary);

// The summary of any event line by its "Op"; nothing for lines that change nothing.
std::optional<ZetStatusSummary> classify_zet_event(std::string_view line);

// Opens the event pipe and checks who serves it: accepted only when the serving process is
// `tracked_pid` or runs the managed tunnel executable. Anyone else could create the name first
// and feed the helper made-up readiness.
Result<platform::PipeStream> open_zet_event_pipe(const boost::asio::any_io_executor& executor,
                                                 std::optional<std::uint32_t> tracked_pid);

}  // namespace corvane::helper
