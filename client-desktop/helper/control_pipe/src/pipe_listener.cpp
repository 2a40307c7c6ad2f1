#include "control_pipe/pipe_listener.h"

#include <bit>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/duration_text.h"
#include "files/logging.h"
#include "base/redaction.h"
#include "control_pipe/protocol.h"

namespace corvane::helper {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_helper";

asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

bool worth_logging(std::uint64_t count) {
  return std::has_single_bit(count);
}

asio::awaitable<void> take_over_from_old_helper(const ListenerTimings& timings) {
  auto executor = co_await asio::this_coro::executor;
  auto client = platform::open_pipe(executor, kControlPipeName);
  if (!client) co_return;
  const bool acknowledged = co_await request_old_helper_shutdown(*client, timings.takeover_exchange);
  client->close();
  if (acknowledged) {
    log_info(kLogTarget, "Old helper acknowledged shutdown, waiting...");
  } else {
    log_warn(kLogTarget, "old helper shutdown was not acknowledged before recovery continued");
  }
  for (std::uint32_t probe = 0; probe < timings.takeover_probes; ++probe) {
    co_await sleep_for(timings.takeover_probe_interval);
    if (!platform::probe_pipe(kControlPipeName)) break;
  }
}

asio::awaitable<void> run_session(platform::PipeStream stream, PermitCounter::Permit slot,
                                  std::shared_ptr<CommandContext> context,
                                  std::shared_ptr<HelperStopSignal> stop, SessionLimits limits) {
  co_await handle_ipc_client(std::move(stream), std::move(context), std::move(stop), limits);
  (void)slot;  // the client slot returns when this task ends, however it ends
}

}  // namespace

platform::PipeInstanceOptions control_pipe_instance_options(bool first_instance) {
  return platform::PipeInstanceOptions{.first_instance = first_instance,
                                       .clients = platform::PipeClients::local_users};
}

Result<platform::PipeServerInstance> create_pipe_instance(const asio::any_io_executor& executor,
                                                          bool first_instance) {
  return platform::PipeServerInstance::create(executor, kControlPipeName,
                                              control_pipe_instance_options(first_instance));
}

asio::awaitable<bool> request_old_helper_shutdown(platform::PipeStream& stream,
                                                  std::chrono::milliseconds exchange) {
  const auto deadline = std::chrono::steady_clock::now() + exchange;
  if (!co_await stream.write_all(kShutdownRequestLine, exchange)) co_return false;
  SessionLimits limits;
  RequestLineReader reader(stream, limits);
  const auto left =
      std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
  auto reply = co_await reader.read_line(left);
  if (reply.outcome != RequestLineReader::Outcome::line) co_return false;
  co_return is_shutdown_acknowledgement(reply.text);
}

asio::awaitable<ClaimOutcome> claim_control_pipe(bool service_mode, const ListenerTimings& timings) {
  auto executor = co_await asio::this_coro::executor;
  for (std::uint32_t attempt = 0; attempt < timings.claim_attempts; ++attempt) {
    auto instance = create_pipe_instance(executor, true);
    if (instance) {
      if (attempt >= 1)
        log_info(kLogTarget, "Named Pipe creation succeeded on attempt " + std::to_string(attempt + 1));
      co_return PipeOwned{std::move(*instance)};
    }
    const std::string error = instance.error().message();
    if (attempt == 0) {
      if (!service_mode) {
        log_info(kLogTarget, "another helper owns the control pipe; standalone duplicate is exiting",
                 {text_field("e", error)});
        co_return DuplicateExit{};
      }
      log_warn(kLogTarget, "Named Pipe creation failed (attempting to shut down old helper): " + error);
      co_await take_over_from_old_helper(timings);
      continue;
    }
    if (attempt + 1 >= timings.claim_attempts) break;
    const auto delay = timings.claim_backoff_base * (1u << (attempt - 1));
    log_warn(kLogTarget, "Pipe creation retry " + std::to_string(attempt) + " failed, backoff " +
                             duration_text(delay) + ": " + error);
    co_await sleep_for(delay);
  }
  co_return Error("Cannot create Named Pipe after " + std::to_string(timings.claim_attempts) +
                  " attempts (stale helper?)");
}

asio::awaitable<void> serve_control_pipe(platform::PipeServerInstance first,
                                         std::shared_ptr<CommandContext> context,
                                         std::shared_ptr<HelperStopSignal> stop, ListenerTimings timings,
                                         SessionLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  PermitCounter slots(timings.max_clients);
  std::uint64_t rejected_clients = 0;
  std::optional<platform::PipeServerInstance> listening(std::move(first));
  for (;;) {
    // 1. A client, or a change of the stop signal.
    if (listening) {
      // The version is read before the value, so a stop set in between is still seen.
      const std::uint64_t seen = stop->version();
      if (stop->is_set()) co_return;
      auto raced = co_await (listening->wait_for_client() || stop->wait_changed(seen));
      if (raced.index() == 1) {
        if (stop->is_set()) co_return;
        continue;
      }
      auto connected = std::get<0>(std::move(raced));
      listening.reset();
      if (!connected) {
        log_warn(kLogTarget, "Named Pipe connect failed; recreating listener",
                 {text_field("error", connected.error().message())});
      } else if (auto slot = slots.try_acquire()) {
        asio::co_spawn(executor, run_session(std::move(*connected), std::move(*slot), context, stop, limits),
                       [](std::exception_ptr failure) {
                         if (!failure) return;
                         try {
                           std::rethrow_exception(failure);
                         } catch (const std::exception& e) {
                           log_error(kLogTarget,
                                     "helper IPC client task failed: " + redact_sensitive_line(e.what()));
                         } catch (...) {
                           log_error(kLogTarget, "helper IPC client task failed: unknown failure");
                         }
                       });
      } else {
        if (rejected_clients < UINT64_MAX) ++rejected_clients;
        if (worth_logging(rejected_clients)) {
          log_warn(kLogTarget, "helper IPC concurrency limit reached",
                   {display_field("rejected_clients", rejected_clients),
                    display_field("max_clients", timings.max_clients)});
        }
        connected->close();
      }
    }
    // 5. The next listening instance, retried with a capped back-off.
    std::uint32_t failures = 0;
    for (;;) {
      auto created = create_pipe_instance(executor, false);
      if (created) {
        if (failures > 0)
          log_info(kLogTarget, "Named Pipe listener recovered", {display_field("attempts", failures + 1)});
        listening.emplace(std::move(*created));
        break;
      }
      const std::uint32_t n = failures;
      const auto delay =
          timings.recreate_backoff_base * (1u << std::min(n, timings.recreate_backoff_max_exponent));
      if (failures < UINT32_MAX) ++failures;
      if (worth_logging(failures) || failures % 1024 == 0) {
        log_warn(kLogTarget, "Named Pipe listener unavailable; retrying",
                 {display_field("attempt", failures), text_field("delay", duration_text(delay)),
                  text_field("error", created.error().message())});
      }
      const std::uint64_t seen = stop->version();
      if (stop->is_set()) co_return;
      auto raced = co_await (sleep_for(delay) || stop->wait_changed(seen));
      if (raced.index() == 1 && stop->is_set()) co_return;
      if (stop->is_set()) co_return;
    }
  }
}

}  // namespace corvane::helper
