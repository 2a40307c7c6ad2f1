#include "platform/service_host.h"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "linux/object_namespace.h"
#include "linux/service_database.h"
#include "platform/environment.h"
#include "platform/named_pipe.h"

namespace corvane::platform {
namespace {

namespace asio = boost::asio;
// Applies to a single read or write, so a client that connects and stays silent holds up the pipe
// for at most this long per operation.
constexpr std::chrono::milliseconds kControlReadTimeout{5000};
constexpr std::chrono::milliseconds kRecreateDelay{10};
constexpr std::size_t kMaxControlLine = 64;

// The process's one dispatcher (a process runs one service here).
struct Dispatcher {
  std::mutex mutex;
  bool active = false;
  std::string service_name;
  std::string token;
  ServiceControlHandler handler;
};

Dispatcher& dispatcher() {
  static Dispatcher* instance = new Dispatcher();  // never destroyed: service threads may outlive statics
  return *instance;
}

std::uint32_t call_handler(std::uint32_t control, std::uint32_t event_type) {
  // The handler is copied and then called without the mutex. A handler that registers another one
  // would otherwise lock the same mutex twice and hang.
  ServiceControlHandler handler;
  {
    std::lock_guard lock(dispatcher().mutex);
    handler = dispatcher().handler;
  }
  // Until a handler is registered, this code is the answer, and the manager hands it to its caller
  // as the error.
  if (!handler) return static_cast<std::uint32_t>(os_error::kServiceCannotAcceptControl);
  return handler(control, event_type);
}

// Answers one control request: "<control> <event type>\n" -> "<handler result>\n".
asio::awaitable<void> answer_control(PipeStream stream) {
  std::string line;
  char buffer[kMaxControlLine];
  while (line.find('\n') == std::string::npos) {
    auto n = co_await stream.read_some(buffer, kControlReadTimeout);
    // A timeout, a closed pipe or a request above 64 bytes ends the exchange without an answer.
    if (!n || *n == 0 || line.size() + *n > kMaxControlLine) co_return;
    line.append(buffer, *n);
  }
  char* end = nullptr;
  // For "1 0\n" the first call reads 1 and leaves end at the space, and the second reads 0 from
  // there.
  const auto control = static_cast<std::uint32_t>(std::strtoul(line.c_str(), &end, 10));
  const auto event_type = static_cast<std::uint32_t>(std::strtoul(end, nullptr, 10));
  const std::uint32_t result = call_handler(control, event_type);
  (void)co_await stream.write_all(std::to_string(result) + "\n", kControlReadTimeout);
}

asio::awaitable<void> serve_controls(PipeServerInstance instance, std::string pipe_name) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await instance.wait_for_client();
    // The next instance is created before the current client is answered, so the pipe name keeps
    // existing while a handler runs. Creation is retried after a pause until it succeeds, because
    // a service without an instance could take no more controls.
    std::optional<PipeServerInstance> next;
    for (;;) {
      auto created =
          PipeServerInstance::create(executor, pipe_name, {false, PipeClients::creator_and_system});
      if (created) {
        next.emplace(std::move(*created));
        break;
      }
      asio::steady_timer pause(executor, kRecreateDelay);
      co_await pause.async_wait(asio::use_awaitable);
    }
    if (stream) co_await answer_control(std::move(*stream));
    instance = std::move(*next);
  }
}

}  // namespace

struct ServiceStatusHandle::State {
  // Name and token are copies, so a handle stays tied to the run it was registered in.
  std::string service_name;
  std::string token;
};

const std::string& ServiceStatusHandle::service_name() const {
  // Needs a handle from register_service_control_handler(); an empty one has no state to read.
  return state_->service_name;
}

Status run_service_dispatcher(std::string_view service_name, ServiceMain service_main) {
  const auto not_connected = [] { return make_os_error(os_error::kFailedServiceControllerConnect); };
  const auto env_name = get_env(service_db::kServiceNameVariable);
  const auto env_token = get_env(service_db::kServiceTokenVariable);
  if (!env_name || !env_token || !object_namespace::ascii_iequals(*env_name, service_name))
    return not_connected();

  asio::io_context context;
  std::vector<std::string> arguments;
  std::optional<PipeServerInstance> first;
  const std::string pipe_name = service_db::control_pipe_name(*env_name, *env_token);
  {
    // ServiceHandle::start() holds this lock from before the launch until it has written token and
    // process id. A program that gets here early waits, and then finds its own entry.
    CORVANE_TRY(service_db::Lock lock, service_db::Lock::acquire());
    auto stored = service_db::read_status(*env_name);
    auto record = service_db::read_record(*env_name);
    // The entry must name this very process and token, and must not be connected yet, so a second
    // dispatcher of the same run is refused.
    if (!stored || !record || stored->token != *env_token || stored->connected ||
        stored->status.process_id != static_cast<std::uint32_t>(::getpid())) {
      return not_connected();
    }
    // The pipe exists before the status says connected, since start() returns on that flag and its
    // caller may send a control at once.
    CORVANE_TRY(PipeServerInstance instance,
                PipeServerInstance::create(context.get_executor(), pipe_name,
                                           {true, PipeClients::creator_and_system}));
    first.emplace(std::move(instance));
    stored->connected = true;
    CORVANE_TRY_STATUS(service_db::write_status(*env_name, *stored));
    arguments.push_back(record->name);
    arguments.insert(arguments.end(), stored->start_arguments.begin(), stored->start_arguments.end());
  }
  // Children of the service are not the service.
  unset_env(service_db::kServiceNameVariable);
  unset_env(service_db::kServiceTokenVariable);
  {
    std::lock_guard lock(dispatcher().mutex);
    dispatcher().active = true;
    dispatcher().service_name = *env_name;
    dispatcher().token = *env_token;
    dispatcher().handler = nullptr;
  }

  asio::co_spawn(context, serve_controls(std::move(*first), pipe_name), asio::detached);
  // The thread uses locals of this function by reference, so it must be joined before they go.
  // When service_main returns, the posted stop ends run(), which the endless control loop would
  // otherwise keep going.
  std::thread main_thread([&] {
    service_main(std::move(arguments));
    asio::post(context, [&context] { context.stop(); });
  });
  context.run();
  main_thread.join();
  {
    std::lock_guard lock(dispatcher().mutex);
    dispatcher().active = false;
    dispatcher().handler = nullptr;
  }
  return {};
}

Result<ServiceStatusHandle> register_service_control_handler(std::string_view service_name,
                                                             ServiceControlHandler handler) {
  std::lock_guard lock(dispatcher().mutex);
  if (!dispatcher().active) return make_os_error(os_error::kFailedServiceControllerConnect);
  if (!object_namespace::ascii_iequals(dispatcher().service_name, service_name)) {
    return make_os_error(os_error::kServiceDoesNotExist);
  }
  // A later registration replaces the earlier handler.
  dispatcher().handler = std::move(handler);
  return ServiceStatusHandle(std::make_shared<ServiceStatusHandle::State>(
      ServiceStatusHandle::State{dispatcher().service_name, dispatcher().token}));
}

Status set_service_status(const ServiceStatusHandle& handle, const ServiceStatus& status) {
  if (!handle.state()) return make_os_error(os_error::kInvalidHandle);
  if (status.current_state < 1 || status.current_state > 7) return make_os_error(os_error::kInvalidData);
  const std::string& name = handle.state()->service_name;
  CORVANE_TRY(service_db::Lock lock, service_db::Lock::acquire());
  CORVANE_TRY(service_db::StoredStatus stored, service_db::read_status(name));
  // A different token means that the service has been started again since, and an old run must not
  // overwrite the new one's status.
  if (stored.token != handle.state()->token) return make_os_error(os_error::kInvalidHandle);
  const bool stopped = status.current_state == static_cast<std::uint32_t>(ServiceState::stopped);
  // Assigns just the base part, the fields a service reports itself; the process id is set
  // separately below.
  static_cast<ServiceStatus&>(stored.status) = status;
  stored.status.process_id = stopped ? 0u : static_cast<std::uint32_t>(::getpid());
  CORVANE_TRY_STATUS(service_db::write_status(name, stored));
  return service_db::append_report(name, stored.status, false);
}

}  // namespace corvane::platform
