#include "control_pipe/pipe_listener.h"

#include <bit>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/duration_text.h"
#include "base/redaction.h"
#include "control_pipe/client_slots.h"
#include "control_pipe/protocol.h"
#include "files/logging.h"
#include "platform/user_accounts.h"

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

// The process that serves the name, asked through a client connection on which nothing is sent
// yet. Nothing when no connection could be made or its server could not be told.
struct NameHolder {
  std::optional<platform::PipeStream> connection;
  std::optional<platform::PipeServerProcess> server;
};

NameHolder find_name_holder(const asio::any_io_executor& executor) {
  NameHolder holder;
  auto client = platform::open_pipe(executor, kControlPipeName);
  if (!client) return holder;
  if (auto server = client->server_process()) holder.server = std::move(*server);
  holder.connection.emplace(std::move(*client));
  return holder;
}

// Asks an older helper of this account, over `client`, to leave, and waits for it to go.
asio::awaitable<void> take_over_from_old_helper(platform::PipeStream client, const ListenerTimings& timings) {
  const bool acknowledged = co_await request_old_helper_shutdown(client, timings.takeover_exchange);
  client.close();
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

// The stop watch of a listening instance: cancels its wait for a client (a plain function, so
// that no lambda is built inside the acceptor's coroutine).
std::function<void()> cancel_wait_for_client(platform::PipeServerInstance& instance) {
  return [&instance] { instance.cancel(); };
}

using MadeInstances = std::vector<std::optional<platform::PipeServerInstance>>;

// Makes `count` instances on `maker`'s thread and completes with them on the caller's executor
// (an entry is empty where one could not be made).
template <typename Token>
auto make_instances_on(asio::any_io_executor maker, asio::any_io_executor executor, std::size_t count,
                       ListenerTimings timings, Token&& token) {
  auto initiate = [](auto handler, asio::any_io_executor maker, asio::any_io_executor executor,
                     std::size_t count, ListenerTimings timings) {
    auto job = [handler = std::move(handler), executor, count, timings]() mutable {
      MadeInstances made;
      for (std::size_t i = 0; i < count; ++i) {
        auto created = create_pipe_instance(executor, false, timings);
        made.emplace_back();
        if (created) made.back().emplace(std::move(*created));
      }
      auto back = asio::get_associated_executor(handler, executor);
      auto deliver = [handler = std::move(handler), made = std::move(made)]() mutable {
        std::move(handler)(std::move(made));
      };
      asio::post(back, std::move(deliver));
    };
    asio::post(maker, std::move(job));
  };
  return asio::async_initiate<Token, void(MadeInstances)>(std::move(initiate), token, std::move(maker),
                                                          std::move(executor), count, timings);
}

// The instances of the control pipe, as a Windows pipe server keeps them: up to
// `spare_instances` listening at any time, the next one created as soon as a client takes one
// (before that client is served), never more than the name's bound in all. Instances listen
// while every session is taken too, so that each new connection is seen and either takes the
// place of an idle session of an account that holds more (client_slots.h) or is closed.
class InstancePool : public std::enable_shared_from_this<InstancePool> {
 public:
  InstancePool(asio::any_io_executor executor, asio::any_io_executor maker,
               std::shared_ptr<CommandContext> context, std::shared_ptr<HelperStopSignal> stop,
               ListenerTimings timings, SessionLimits limits)
      : executor_(std::move(executor)),
        maker_(std::move(maker)),
        context_(std::move(context)),
        stop_(std::move(stop)),
        timings_(timings),
        limits_(limits),
        slots_(ClientSlots::create(timings.max_clients, timings.max_clients_per_account,
                                   platform::current_user_id())) {}

  // Serves `first` and fills the pool up.
  void start(platform::PipeServerInstance first) {
    {
      std::lock_guard lock(mutex_);
      ++listening_;
    }
    spawn_acceptor(std::move(first));
    refill();
  }

  // Sessions under way, the one just admitted included.
  std::size_t sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
  }

  // Instances still listening or being created.
  std::size_t listening() const {
    std::lock_guard lock(mutex_);
    return listening_;
  }

 private:
  void spawn_acceptor(std::optional<platform::PipeServerInstance> instance) {
    asio::co_spawn(
        executor_, accept_one(shared_from_this(), std::move(instance)), [](std::exception_ptr failure) {
          if (!failure) return;
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            log_error(kLogTarget, "helper IPC client task failed: " + redact_sensitive_line(e.what()));
          } catch (...) {
            log_error(kLogTarget, "helper IPC client task failed: unknown failure");
          }
        });
  }

  // The instances short of `spare_instances` listening, within the instance limit, counted as
  // listening from now on.
  std::size_t reserve_missing() {
    std::lock_guard lock(mutex_);
    if (stop_->is_set()) return 0;
    std::size_t more = 0;
    while (listening_ < timings_.spare_instances && sessions_ + listening_ < timings_.max_instances()) {
      ++listening_;
      ++more;
    }
    return more;
  }

  // As refill, for a client just taken: with other sessions to serve, the instances are made on
  // the maker's thread while this thread serves them, and the client is served once they listen.
  // Alone, the client is served sooner without that trip (two threads to wake).
  static asio::awaitable<void> refill_before_serving(std::shared_ptr<InstancePool> self) {
    if (self->sessions() <= 1) {
      self->refill();
      co_return;
    }
    const std::size_t more = self->reserve_missing();
    if (more == 0) co_return;
    MadeInstances made =
        co_await make_instances_on(self->maker_, self->executor_, more, self->timings_, asio::use_awaitable);
    for (auto& instance : made) self->spawn_acceptor(std::move(instance));  // one not made: retried
  }

  // Starts acceptors until `spare_instances` listen or the instance limit is reached.
  void refill() {
    const std::size_t more = reserve_missing();
    // Each instance is created here, so that it listens before the caller goes on (before the
    // client just taken is served) instead of behind the work already queued; one that cannot be
    // created now is retried by its acceptor.
    for (std::size_t i = 0; i < more; ++i) {
      auto created = create_pipe_instance(executor_, false, timings_);
      if (created) {
        spawn_acceptor(std::move(*created));
      } else {
        spawn_acceptor(std::nullopt);
      }
    }
  }

  void acceptor_ended() {
    std::lock_guard lock(mutex_);
    --listening_;
  }

  // A connection for which no session could make room, every one that could give way being busy
  // with a command: closed without a word.
  void refuse(platform::PipeStream& client, ClientSlots::Refusal why) {
    const std::uint32_t uid = client.peer().uid;
    client.close();
    std::uint64_t refused = 0;
    {
      std::lock_guard lock(mutex_);
      --listening_;
      std::uint64_t& count = why == ClientSlots::Refusal::account_busy ? refused_ : rejected_;
      if (count < UINT64_MAX) refused = ++count;
    }
    if (worth_logging(refused) && why == ClientSlots::Refusal::account_busy) {
      log_warn(kLogTarget, "helper IPC client refused: its account holds all its session slots",
               {display_field("uid", uid), display_field("times", refused),
                display_field("max_clients_per_account", timings_.max_clients_per_account)});
    } else if (worth_logging(refused)) {
      log_warn(
          kLogTarget, "helper IPC concurrency limit reached",
          {display_field("rejected_clients", refused), display_field("max_clients", timings_.max_clients)});
    }
    refill();
  }

  // Creates an instance (retried with a capped back-off), waits for its client and serves it.
  static asio::awaitable<void> accept_one(std::shared_ptr<InstancePool> self,
                                          std::optional<platform::PipeServerInstance> instance) {
    const ListenerTimings& timings = self->timings_;
    std::uint32_t failures = 0;
    while (!instance) {
      auto created = create_pipe_instance(self->executor_, false, timings);
      if (created) {
        if (failures > 0)
          log_info(kLogTarget, "Named Pipe listener recovered", {display_field("attempts", failures + 1)});
        instance.emplace(std::move(*created));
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
      const std::uint64_t seen = self->stop_->version();
      if (self->stop_->is_set()) co_return self->acceptor_ended();
      (void)co_await (sleep_for(delay) || self->stop_->wait_changed(seen));
      if (self->stop_->is_set()) co_return self->acceptor_ended();
    }

    std::optional<platform::PipeStream> client;
    {
      // The stop cancels the wait (the watch is taken before the stop is looked at, so a stop
      // set in between still cancels it); a stop that comes just as a client connects is seen
      // by that client's session.
      auto executor = self->executor_;
      std::function<void()> on_stop = cancel_wait_for_client(*instance);
      const auto stop_watch = self->stop_->watch(executor, std::move(on_stop));
      if (self->stop_->is_set()) co_return self->acceptor_ended();
      auto connected = co_await instance->wait_for_client();
      if (!connected && self->stop_->is_set()) co_return self->acceptor_ended();
      if (!connected) {
        log_warn(kLogTarget, "Named Pipe connect failed; recreating listener",
                 {text_field("error", connected.error().message())});
        instance.reset();
        {
          std::lock_guard lock(self->mutex_);
          --self->listening_;
        }
        self->refill();
        co_return;
      }
      client.emplace(std::move(*connected));
    }
    instance.reset();
    ClientSlots::Admission admission = self->slots_->admit(client->peer().uid, self->executor_);
    if (!admission.lease) co_return self->refuse(*client, admission.refusal);
    std::shared_ptr<ClientSlots::Lease> lease = std::move(admission.lease);
    {
      std::lock_guard lock(self->mutex_);
      --self->listening_;
      ++self->sessions_;
    }
    // The next instance listens before this client is served. Making it changes the pipe's
    // folder (Linux) or asks the system for a pipe object (Windows): calls that can wait for
    // locks the pipe's clients hold as they look for a free instance, and that, made on this
    // thread, would hold up every other session with them.
    co_await refill_before_serving(self);
    struct SessionEnd {
      std::shared_ptr<InstancePool> pool;
      ~SessionEnd() {
        {
          std::lock_guard lock(pool->mutex_);
          --pool->sessions_;
        }
        pool->refill();
      }
    } session_end{self};
    co_await handle_ipc_client(std::move(*client), self->context_, self->stop_, self->limits_,
                               std::move(lease));
  }

  asio::any_io_executor executor_;
  asio::any_io_executor maker_;  // a thread of its own that makes instances for clients just taken
  std::shared_ptr<CommandContext> context_;
  std::shared_ptr<HelperStopSignal> stop_;
  ListenerTimings timings_;
  SessionLimits limits_;
  std::shared_ptr<ClientSlots> slots_;
  mutable std::mutex mutex_;
  std::size_t listening_ = 0;
  std::size_t sessions_ = 0;
  std::uint64_t refused_ = 0;   // account at its share, all its sessions busy
  std::uint64_t rejected_ = 0;  // every session taken and none could give way
};

}  // namespace

platform::PipeInstanceOptions control_pipe_instance_options(bool first_instance,
                                                            const ListenerTimings& timings) {
  return platform::PipeInstanceOptions{.first_instance = first_instance,
                                       .clients = platform::PipeClients::local_users,
                                       .max_instances = timings.max_instances()};
}

Result<platform::PipeServerInstance> create_pipe_instance(const asio::any_io_executor& executor,
                                                          bool first_instance,
                                                          const ListenerTimings& timings) {
  return platform::PipeServerInstance::create(executor, kControlPipeName,
                                              control_pipe_instance_options(first_instance, timings));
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
    auto instance = create_pipe_instance(executor, true, timings);
    if (instance) {
      if (attempt >= 1)
        log_info(kLogTarget, "Named Pipe creation succeeded on attempt " + std::to_string(attempt + 1));
      co_return PipeOwned{std::move(*instance)};
    }
    const std::string error = instance.error().message();
    // Any account can take the name before the helper: a process of another account is never
    // spoken to, and the helper does not run beside it (its clients would be talking to it).
    NameHolder holder = find_name_holder(executor);
    if (holder.server && !holder.server->current_account) {
      const platform::PipeServerProcess& server = *holder.server;
      holder.connection.reset();
      log_error(kLogTarget, "the control pipe's name is held by another account; refusing to run",
                {display_field("pid", server.pid), text_field("account", server.account),
                 text_field("image", server.image_path.string())});
      co_return Error("refusing to serve " + std::string(kControlPipeName) +
                      ": the name is held by process " + std::to_string(server.pid) + " of account " +
                      server.account);
    }
    if (attempt == 0) {
      if (!service_mode) {
        log_info(kLogTarget, "another helper owns the control pipe; standalone duplicate is exiting",
                 {text_field("e", error)});
        co_return DuplicateExit{};
      }
      log_warn(kLogTarget, "Named Pipe creation failed (attempting to shut down old helper): " + error);
      // Only a holder known to be of this account is asked to leave.
      if (holder.server) {
        auto takeover = take_over_from_old_helper(std::move(*holder.connection), timings);
        co_await std::move(takeover);
      }
      continue;
    }
    holder.connection.reset();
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
  // Not the blocking pool: the commands' work there never holds up a new instance.
  asio::thread_pool maker(1);
  auto pool = std::make_shared<InstancePool>(executor, maker.get_executor(), std::move(context), stop,
                                             timings, limits);
  pool->start(std::move(first));
  for (;;) {
    const std::uint64_t seen = stop->version();
    if (stop->is_set()) break;
    co_await stop->wait_changed(seen);
  }
  // The listening instances close as they see the stop; the name is free once they have (the
  // sessions end on their own, each at its next step).
  for (int i = 0; i < 500 && pool->listening() > 0; ++i) co_await sleep_for(std::chrono::milliseconds(2));
  // No instance is asked for once the stop is set; those asked for before are handed over first.
  maker.join();
}

}  // namespace corvane::helper
