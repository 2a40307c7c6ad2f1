/*
 * Works out when a running tunnel is observably ready, meaning the router is connected and at
 * least one service is intercepted. Two sources feed the same SupervisorState under the state
 * lock: log lines through record_tunnel_output_line, and events that a background subscriber reads
 * from a pipe and passes to apply_zet_summary. Both first check that the observer still belongs to
 * the current process and lifecycle, and both flush the DNS cache when an update moves the state
 * from not ready to ready. If the pipe cannot be opened or fails, the log lines carry on alone.
 */
#include "supervisor/readiness.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/scope_exit.h"
#include "base/utf8.h"
#include "files/logging.h"
#include "helper_contracts/dns_name.h"
#include "supervisor/async_pause.h"
#include "supervisor/bounded_line_reader.h"

namespace corvane::helper {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_helper::ziti_supervisor";
// With the 14 bytes of kTruncatedMarker (3 for the ellipsis, 11 for the rest) a cut line comes to
// at most 1024 bytes. kTailLineLimit must not be below this value, or tail_line could index past
// the end of a line.
constexpr std::size_t kTailKeptPrefix = 1010;
constexpr std::string_view kTruncatedMarker = "…[truncated]";
constexpr std::string_view kInterceptStart = "starting intercepting for service[";
constexpr std::string_view kInterceptStop = "stopping intercepting for service[";

// The bracketed service name after `marker`, when the line has one with its closing "]".
std::optional<std::string> bracketed_service(std::string_view line, std::string_view marker) {
  const auto start = line.find(marker);
  if (start == std::string_view::npos) return std::nullopt;
  const auto open = start + marker.size();
  const auto close = line.find(']', open);
  if (close == std::string_view::npos) return std::nullopt;
  return accepted_service_name(line.substr(open, close - open));
}

// Collects the valid DNS names from the first "addresses" list in the line. A log may carry the
// JSON as an escaped string, so \"addresses\":[\"a.example\"] is first reduced to plain quotes and
// then gives a.example. A list with no closing bracket is read to the end of the line.
std::vector<std::string> addresses_in(std::string_view raw) {
  std::string unescaped;
  std::string_view line = raw;
  if (raw.find("\\\"") != std::string_view::npos) {
    unescaped.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '"') continue;
      unescaped.push_back(raw[i]);
    }
    line = unescaped;
  }
  std::vector<std::string> names;
  const auto word = line.find("\"addresses\"");
  if (word == std::string_view::npos) return names;
  // The 11 is the length of "addresses" with both of its quotes.
  const auto open = line.find('[', word + 11);
  if (open == std::string_view::npos) return names;
  const auto close = line.find(']', open + 1);
  std::string_view list =
      line.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
  for (;;) {
    const auto comma = list.find(',');
    std::string_view piece = trim_unicode_whitespace(list.substr(0, comma));
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    if (is_valid_dns_name(piece)) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}

bool contains(std::string_view line, std::string_view word) {
  return line.find(word) != std::string_view::npos;
}

asio::awaitable<void> flush_dns_cache(ZitiSupervisor& supervisor) {
  auto dns = supervisor.dependencies().dns;
  auto flush = [dns] {
    dns->flush_resolver_cache();
    return true;
  };
  (void)co_await run_blocking(*supervisor.dependencies().runtime.blocking, std::move(flush));
}

}  // namespace

// A full set refuses new entries and evicts none, so the earliest names stay.
void insert_bounded(std::set<std::string>& set, const std::string& text, std::size_t max) {
  if (set.size() >= max || set.contains(text)) return;
  set.insert(text);
}

// Two missing pids do not count as equal. The generation test matters because the system can give
// a new process the pid of an old one.
bool observer_is_current(const SupervisorState& state, const ObserverIdentity& observer) {
  return state.pid && observer.pid && *state.pid == *observer.pid &&
         observers_current(state, observer.lifecycle_generation);
}

// The answer can be out of date as soon as the lock is released; it only lets the subscriber stop
// early, and apply_zet_summary checks again before it writes.
asio::awaitable<bool> subscriber_still_current(ZitiSupervisor& supervisor, ObserverIdentity observer) {
  auto guard = co_await supervisor.state_lock().lock();
  co_return observer_is_current(supervisor.state(), observer);
}

bool observably_ready(const SupervisorState& state) {
  return state.router_connected && !state.intercepted_services.empty();
}

// If byte 1010 is the last byte of a three-byte character, cut moves back to 1008, so no partial
// UTF-8 sequence is kept.
std::string tail_line(std::string_view line) {
  if (line.size() <= kTailLineLimit) return std::string(line);
  std::size_t cut = kTailKeptPrefix;
  // Back to the start of the character that byte `cut` belongs to.
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut)) + std::string(kTruncatedMarker);
}

asio::awaitable<void> record_tunnel_output_line(std::shared_ptr<ZitiSupervisor> supervisor,
                                                ObserverIdentity observer, std::string line) {
  bool became_ready = false;
  {
    auto guard = co_await supervisor->state_lock().lock();
    SupervisorState& state = supervisor->state();
    if (!observer_is_current(state, observer)) co_return;
    state.append_tail_line(tail_line(line));
    const bool was_ready = observably_ready(state);
    if (auto service = bracketed_service(line, kInterceptStart))
      insert_bounded(state.intercepted_services, *service, kMaxInterceptedServices);
    for (const auto& host : addresses_in(line))
      insert_bounded(state.intercepted_hostnames, host, kMaxInterceptedHostnames);
    // Comes after the start check, so a line with both markers for one service leaves it removed.
    // Its host names stay in intercepted_hostnames.
    if (auto service = bracketed_service(line, kInterceptStop)) state.intercepted_services.erase(*service);
    if (contains(line, "router") && contains(line, "connected")) state.router_connected = true;
    // Must follow the line above: "disconnected" contains "connected", so such a line first sets
    // the flag and is then corrected here.
    if (contains(line, "router") && contains(line, "disconnected")) state.router_connected = false;
    became_ready = !was_ready && observably_ready(state);
  }
  // Runs after the guard's scope has ended, so the state lock is not held while the flush waits on
  // the blocking pool. Losing readiness and regaining it triggers the flush again.
  if (became_ready) {
    co_await flush_dns_cache(*supervisor);
    log_info("zet",
             "tunnel observably ready — re-flushed DNS resolver cache; awaiting system DNS verification");
  }
}

asio::awaitable<void> apply_zet_summary(std::shared_ptr<ZitiSupervisor> supervisor, ObserverIdentity observer,
                                        ZetStatusSummary summary) {
  bool became_ready = false;
  {
    auto guard = co_await supervisor->state_lock().lock();
    SupervisorState& state = supervisor->state();
    if (!observer_is_current(state, observer)) co_return;
    const bool was_ready = observably_ready(state);
    // A summary only adds evidence: when ready is false, router_connected stays as it was.
    if (summary.ready) state.router_connected = true;
    for (const auto& name : summary.service_names)
      insert_bounded(state.intercepted_services, name, kMaxInterceptedServices);
    for (const auto& host : summary.host_names)
      insert_bounded(state.intercepted_hostnames, host, kMaxInterceptedHostnames);
    became_ready = !was_ready && observably_ready(state);
  }
  if (became_ready) {
    co_await flush_dns_cache(*supervisor);
    log_info("zet", "tunnel observably ready via event pipe — re-flushed DNS resolver cache");
  }
}

namespace {

asio::awaitable<void> run_event_subscriber(std::shared_ptr<ZitiSupervisor> supervisor,
                                           ObserverIdentity observer) {
  CountGuard counted(supervisor->event_subscriber_count);
  const WatchTimings& timings = supervisor->dependencies().watch;
  const auto deadline = Clock::now() + timings.event_connect_window;
  auto executor = co_await asio::this_coro::executor;

  std::optional<platform::PipeStream> stream;
  for (;;) {
    if (!co_await subscriber_still_current(*supervisor, observer)) co_return;
    Result<platform::PipeStream> opened = open_zet_event_pipe(executor, observer.pid);
    if (opened) {
      stream.emplace(std::move(*opened));
      log_info("zet", "subscribed to ZET event pipe");
      break;
    }
    // Checked after an attempt, so the pipe is tried at least once even with a zero window.
    if (Clock::now() >= deadline) {
      log_warn(kLogTarget, "ZET event pipe never became available; continuing with log-based readiness",
               {text_field("error", opened.error().message())});
      co_return;
    }
    co_await async_pause(timings.event_connect_retry);
  }

  // The reader keeps this pointer into stream, which therefore has to outlive it and must not be
  // reassigned.
  platform::PipeStream* pipe = &*stream;
  BufferedByteReader reader([pipe](std::span<char> buffer) { return pipe->read_some(buffer); });
  for (;;) {
    if (!co_await subscriber_still_current(*supervisor, observer)) co_return;
    std::string line;
    Result<LineRead> read = co_await read_bounded_line(reader, line, kEventLineLimit);
    if (!read) {
      log_warn(kLogTarget, "ZET event pipe read failed; falling back to log readiness",
               {text_field("error", read.error().message())});
      co_return;
    }
    if (read->consumed == 0) {
      log_info("zet", "ZET event pipe closed");
      co_return;
    }
    if (read->overflow) {
      log_warn(kLogTarget, "discarded an oversized ZET event", {display_field("limit", kEventLineLimit)});
      continue;
    }
    if (auto summary = classify_zet_event(line))
      co_await apply_zet_summary(supervisor, observer, std::move(*summary));
  }
}

}  // namespace

void spawn_event_subscriber(std::shared_ptr<ZitiSupervisor> supervisor, ObserverIdentity observer) {
  // Counted here and not in the coroutine, so a subscriber that is scheduled but has not started
  // is already included.
  supervisor->event_subscriber_count.fetch_add(1);
  // Read before the call below moves supervisor away.
  auto executor = supervisor->dependencies().runtime.io;
  asio::co_spawn(executor, run_event_subscriber(std::move(supervisor), observer), asio::detached);
}

}  // namespace corvane::helper
