/*
 * Takes two kinds of health sample of the running tunnel and records them in the supervisor state:
 * one reads a status snapshot from the tunneler's event pipe, the other queries a DNS server
 * through the configured probe. In both, the slow probe runs without the state lock. The lock is
 * taken afterwards, and the result is stored only if the sample generation, process id and
 * lifecycle still match, since each may have changed meanwhile.
 */
#include "supervisor/native_status.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/logging.h"
#include "supervisor/bounded_line_reader.h"
#include "supervisor/zet_events.h"

namespace corvane::helper {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_helper::ziti_supervisor";

NativeProbeOutcome failed(std::string text) {
  return NativeProbeOutcome{{std::move(text)}, 0};
}

// Shared by all DNS samples in the process, so that their server probes run one at a time.
AsyncMutex& dns_health_probe_gate() {
  static AsyncMutex gate;
  return gate;
}

// Retries the open for as long as it fails and has no limit of its own; probe_native_status bounds
// it by racing it against expire(). Once a pipe opens there is a single attempt: a failed read or
// parse is returned, not retried.
asio::awaitable<NativeProbeOutcome> probe_until_answer(
    std::optional<std::uint32_t> tracked_pid, std::chrono::milliseconds retry,
    std::shared_ptr<std::optional<platform::PipeStream>> holder) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    Result<platform::PipeStream> opened = open_zet_event_pipe(executor, tracked_pid);
    if (opened) {
      holder->emplace(std::move(*opened));
      break;
    }
    log_debug(kLogTarget, "waiting for native ZET status pipe",
              {text_field("error", opened.error().message())});
    timer.expires_after(retry);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Points into `holder`, which this coroutine keeps alive. The stream is stored there first
  // because the caller closes it through the same holder.
  platform::PipeStream* pipe = &**holder;
  BufferedByteReader reader([pipe](std::span<char> buffer) { return pipe->read_some(buffer); });
  std::string line;
  Result<LineRead> read = co_await read_bounded_line(reader, line, kEventLineLimit);
  if (!read) co_return failed("read native status: " + read.error().message());
  // Tested before parsing, so that a closed pipe or an overlong snapshot is reported as such and
  // not as a parse error.
  if (read->consumed == 0) co_return failed("native status pipe closed without a snapshot");
  if (read->overflow) co_return failed("native status snapshot exceeded the safety limit");
  Result<nlohmann::json> parsed = parse_zet_line(line);
  if (!parsed) co_return failed("parse native status: " + parsed.error().message());
  if (!summarize_zet_status(*parsed)) co_return failed("no active loaded Ziti identity in native status");
  co_return NativeProbeOutcome{{}, 1};
}

asio::awaitable<void> expire(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

UnixSeconds unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<UnixSeconds>(seconds);
}

asio::awaitable<NativeProbeOutcome> probe_native_status(std::optional<std::uint32_t> tracked_pid,
                                                        const WatchTimings& timings) {
  auto holder = std::make_shared<std::optional<platform::PipeStream>>();
  std::variant<NativeProbeOutcome, std::monostate> result =
      co_await (probe_until_answer(tracked_pid, timings.native_probe_retry, holder) ||
                expire(timings.native_probe_limit));
  // Closes the pipe whichever side won the race. The holder is still empty if no pipe opened
  // within the limit.
  if (*holder) (*holder)->close();
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return failed(
      fmt::format("native status probe timed out after {}ms", timings.native_probe_limit.count()));
}

asio::awaitable<void> run_native_status_sample(std::shared_ptr<ZitiSupervisor> supervisor,
                                               std::optional<std::uint32_t> pid, Generation lifecycle,
                                               Generation sample_generation) {
  NativeProbeOutcome outcome = co_await probe_native_status(pid, supervisor->dependencies().watch);
  const UnixSeconds now = unix_now();
  auto guard = co_await supervisor->state_lock().lock();
  SupervisorState& state = supervisor->state();
  // A different generation means that this sample no longer owns the in-flight flag, so it must
  // leave without clearing it.
  if (state.native_sample_generation != sample_generation) co_return;
  // Cleared before the remaining checks: returning from them with the flag still set would leave a
  // finished sample marked as running.
  state.native_sample_in_flight = false;
  if (state.pid != pid || state.lifecycle_generation != lifecycle || !state.desired_running ||
      !state.network_enabled)
    co_return;
  state.data_plane_successes = outcome.successes;
  state.data_plane_healthy = outcome.successes != 0;
  state.last_native_sample = now;
  if (outcome.successes != 0) {
    state.failing_since.reset();
  } else {
    log_warn(kLogTarget, "Windows native Ziti status probe failed",
             {display_field("successes", outcome.successes),
              text_field("failures", fmt::format("{}", fmt::join(outcome.failures, "; ")))});
  }
}

asio::awaitable<void> run_dns_health_sample(std::shared_ptr<ZitiSupervisor> supervisor, std::string server,
                                            std::optional<std::uint32_t> pid, Generation lifecycle,
                                            Generation probe_generation) {
  const WatchTimings& timings = supervisor->dependencies().watch;
  // Stays empty when there is no probe, the gate is not free in time or the probe is late. Empty
  // does not count as a failure: the health fields then keep their values.
  std::optional<bool> outcome;
  const DnsServerProbe& probe = supervisor->dependencies().probe_dns_server;
  if (probe) {
    if (auto guard = co_await dns_health_probe_gate().lock_for(timings.dns_probe_gate_wait)) {
      // The job owns the permit, so a probe that runs past its limit keeps the gate until it
      // really ends, and the next sample cannot start another beside it.
      auto permit = std::make_shared<AsyncMutex::Guard>(std::move(*guard));
      auto job = [permit, probe, server] {
        const bool answered = probe(server);
        permit->unlock();
        return answered;
      };
      auto done = co_await run_blocking(*supervisor->dependencies().runtime.blocking, std::move(job),
                                        timings.dns_probe_limit);
      if (done.done()) outcome = *done.value;
    }
  }
  const UnixSeconds now = unix_now();
  auto guard = co_await supervisor->state_lock().lock();
  SupervisorState& state = supervisor->state();
  if (state.dns_health_probe_generation != probe_generation) co_return;
  state.dns_health_probe_in_flight = false;
  bool server_listed = false;
  // The resolver list may have changed during the probe; an answer from a server no longer in it
  // says nothing about the present setup.
  for (const auto& [domain, address] : state.resolvers) server_listed = server_listed || address == server;
  if (!state.desired_running || !state.network_enabled || state.pid != pid ||
      state.lifecycle_generation != lifecycle || !state.router_connected ||
      state.intercepted_services.empty() || !server_listed || !outcome)
    co_return;
  state.dns_healthy = *outcome;
  state.last_dns_health_sample = now;
  // Only the first failure sets the time: failures at 100 and 130 leave `failing_since` at 100,
  // and a success clears it.
  if (*outcome) {
    state.failing_since.reset();
  } else if (!state.failing_since) {
    state.failing_since = now;
  }
}

}  // namespace corvane::helper
