// The descriptor and the pipe listener with its restart loop.
#include "link_broker/link_broker.h"

#include <exception>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/async_runtime.h"
#include "base/redaction.h"
#include "files/app_data_dir.h"
#include "files/logging.h"
#include "link_broker/broker_protocol.h"
#include "platform/os_error.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;

// Counts a connected instance from its accept until its handler has closed it.
class LiveInstance {
 public:
  explicit LiveInstance(std::shared_ptr<BrokerState> state) : state_(std::move(state)) {
    state_->live_instances.fetch_add(1, std::memory_order_acq_rel);
  }
  LiveInstance(LiveInstance&& other) noexcept = default;
  LiveInstance& operator=(LiveInstance&&) = delete;
  LiveInstance(const LiveInstance&) = delete;
  LiveInstance& operator=(const LiveInstance&) = delete;
  ~LiveInstance() {
    if (state_) state_->live_instances.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  std::shared_ptr<BrokerState> state_;
};

asio::awaitable<void> serve_connection(shell::App& app, LiveInstance counted, platform::PipeStream stream) {
  (void)counted;
  (void)co_await handle_broker_connection(app, std::move(stream));
}

// A connection's task that failed with an exception: closed without a response, and logged.
void log_connection_failure(std::exception_ptr failure) {
  if (!failure) return;
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = redact_sensitive_line(e.what());
  } catch (...) {
  }
  log_error(kLinkBrokerLogTarget, "cvcli Broker connection task failed", {text_field("error", what)});
}

platform::PipeInstanceOptions broker_instance_options(bool first_instance) {
  return {first_instance, platform::PipeClients::creator_and_system, kMaxBrokerPipeInstances};
}

// The next listening instance. While the name has all its instances (every one serving a
// connection), it tries again until one of them has ended.
asio::awaitable<Result<platform::PipeServerInstance>> next_instance(
    const std::shared_ptr<BrokerState>& state) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto instance =
        platform::PipeServerInstance::create(executor, state->endpoint, broker_instance_options(false));
    if (instance || !instance.error().is_os(platform::os_error::kPipeBusy)) co_return instance;
    asio::steady_timer pause(executor, state->timings.full_pipe_retry);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// One pass: instances one after another, each handed to its own task once a client connected.
// Ends only with an error. The next instance is created before the connected one is handed on,
// so the name never vanishes between two clients: one that comes in between finds the pipe busy
// and tries again, instead of finding no pipe at all.
asio::awaitable<Error> listener_pass(shell::App& app, const std::shared_ptr<BrokerState>& state) {
  const auto executor = co_await asio::this_coro::executor;
  // A connection still served from an earlier pass keeps an instance of the name open; asking
  // for the first instance then would be refused by our own connection.
  const bool first_instance = state->live_instances.load(std::memory_order_acquire) == 0;
  Result<platform::PipeServerInstance> instance = platform::make_os_error(platform::os_error::kInvalidHandle);
  if (first_instance) {
    instance = platform::PipeServerInstance::create(executor, state->endpoint, broker_instance_options(true));
  } else {
    instance = co_await next_instance(state);
  }
  for (;;) {
    if (!instance) co_return Error("Cannot create cvcli Broker pipe: " + instance.error().message());
    auto stream = co_await instance->wait_for_client();
    if (!stream && stream.error().is_os(platform::os_error::kNoData)) {
      // The client went away before it was taken: a fresh instance waits for the next one.
      instance = co_await next_instance(state);
      continue;
    }
    if (!stream) co_return Error("Cannot accept cvcli Broker pipe: " + stream.error().message());
    LiveInstance counted(state);
    instance =
        platform::PipeServerInstance::create(executor, state->endpoint, broker_instance_options(false));
    asio::co_spawn(asio::make_strand(executor), serve_connection(app, std::move(counted), std::move(*stream)),
                   log_connection_failure);
    // With every instance serving, the connection just taken is served all the same; the next
    // instance waits for one of them to end.
    if (!instance && instance.error().is_os(platform::os_error::kPipeBusy))
      instance = co_await next_instance(state);
  }
}

}  // namespace

Status write_broker_descriptor(const BrokerState& state) {
  return write_app_data_file(kBrokerDescriptorFileName,
                             encode_broker_descriptor(state.endpoint, state.bootstrap_capability));
}

asio::awaitable<void> run_broker_listener(shell::App& app, std::shared_ptr<BrokerState> state) {
  std::uint64_t restarts = 0;
  for (;;) {
    const Error stopped = co_await listener_pass(app, state);
    ++restarts;
    if (Status written = write_broker_descriptor(*state); !written) {
      log_error(kLinkBrokerLogTarget, "Cannot republish cvcli Broker descriptor after listener restart",
                {text_field("error", written.error().message())});
    }
    log_error(kLinkBrokerLogTarget, "cvcli Broker stopped; restarting listener",
              {text_field("error", stopped.message()), display_field("restarts", restarts)});
    asio::steady_timer pause(co_await asio::this_coro::executor, state->timings.listener_restart_delay);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Status start_link_broker(shell::App& app, std::shared_ptr<BrokerState> state,
                         const asio::any_io_executor& executor) {
  if (!state) return Error("cvcli Broker state is missing");
  if (Status written = write_broker_descriptor(*state); !written) return written;
  // The listener runs no two operations at once and needs no strand; each connection gets its
  // own strand from the listener's executor.
  asio::co_spawn(executor, run_broker_listener(app, std::move(state)), asio::detached);
  return {};
}

Status start_link_broker(shell::App& app, std::shared_ptr<BrokerState> state) {
  return start_link_broker(app, std::move(state), shared_runtime().executor());
}

LinkBrokerSeam link_broker_seam() {
  LinkBrokerSeam seam;
  seam.new_state = [] { return new_broker_state(); };
  seam.start = [](shell::App& app, std::shared_ptr<BrokerState> state) {
    return start_link_broker(app, std::move(state));
  };
  return seam;
}

}  // namespace corvane::client
