// Readiness tracking: what the tunnel program's output and log lines and its event pipe say
// about its edge-router connection, intercepted services and their host names. Both sources
// update the same state fields; a change to "observably ready" (router connected and at least one
// service intercepted) flushes the system's DNS resolver cache once.
//
// Every source carries the observer identity of the process it was started for and changes
// nothing once that process is no longer the tracked one.
#pragma once

#include <memory>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "supervisor/zet_events.h"
#include "supervisor/ziti_supervisor.h"

namespace corvane::helper {

inline constexpr std::size_t kMaxInterceptedServices = 4096;
inline constexpr std::size_t kMaxInterceptedHostnames = 8192;
inline constexpr std::size_t kTailLineLimit = 1024;

// Inserts unless present or the set already holds `max` entries.
void insert_bounded(std::set<std::string>& set, const std::string& text, std::size_t max);

// The tracked process is the observer's (both ids present and equal, same generation).
bool observer_is_current(const SupervisorState& state, const ObserverIdentity& observer);
boost::asio::awaitable<bool> subscriber_still_current(ZitiSupervisor& supervisor, ObserverIdentity observer);

// Observably ready: router connected and at least one service intercepted.
bool observably_ready(const SupervisorState& state);

// A tail line: lines over 1024 bytes keep their first 1010 bytes (cut back to a character
// boundary) followed by "…[truncated]".
std::string tail_line(std::string_view line);

// Applies one normalised output or log line of the observer's process.
boost::asio::awaitable<void> record_tunnel_output_line(std::shared_ptr<ZitiSupervisor> supervisor,
                                                       ObserverIdentity observer, std::string line);

// Applies one event-pipe summary of the observer's process.
boost::asio::awaitable<void> apply_zet_summary(std::shared_ptr<ZitiSupervisor> supervisor,
                                               ObserverIdentity observer, ZetStatusSummary summary);

// Follows the event pipe for one tunnel process (connects within the connect window, then reads
// events until the pipe ends or the process is no longer tracked). Increments
// `event_subscriber_count` and spawns the task, which decrements it when it ends.
void spawn_event_subscriber(std::shared_ptr<ZitiSupervisor> supervisor, ObserverIdentity observer);

}  // namespace corvane::helper
