/*
 * Starts the helper service if needed and blocks until it is proven ready or has failed. Ready
 * means two things: the service manager reports it running, and the process id it reports answers
 * a status request on the control pipe. Control passes from polling the service state to polling
 * the pipe, and one deadline covers both phases. A service seen as stopped ends either phase early
 * with its exit code, while a failed or senseless status query is simply retried at the next poll.
 */
#include "helper_install/service_readiness.h"

#include <optional>
#include <span>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/json.h"
#include "control_pipe/protocol.h"
#include "helper_contracts/helper_service.h"
#include "platform/named_pipe.h"
#include "platform/service_manager.h"

namespace corvane::helper {

namespace {

// With this Win32 exit code the real reason is in the separate service-specific exit code.
constexpr std::uint32_t kServiceSpecificError = 1066;

// Values outside 1 to 7 are no service state. Callers check this before casting to ServiceState or
// acting on the value.
bool known_state(std::uint32_t state) {
  return state >= 1 && state <= 7;
}

// One status request on a fresh connection: true when the serving process is `pid` and it
// answered with the helper's status within `timeout`.
bool control_pipe_answers_from(std::uint32_t pid, std::chrono::milliseconds timeout) {
  namespace asio = boost::asio;
  // A private context makes the call synchronous: run() returns once the single coroutine has
  // finished.
  asio::io_context io;
  auto ask = [](std::uint32_t want, std::chrono::milliseconds limit) -> asio::awaitable<bool> {
    auto stream = platform::open_pipe(co_await asio::this_coro::executor, kControlPipeName);
    // The server's process id is compared before anything is sent, so a pipe of this name served
    // by another process does not count.
    if (!stream || stream->peer().pid != want) co_return false;
    auto written = co_await stream->write_all("{\"cmd\":\"status\"}\n", limit);
    if (!written) co_return false;
    std::string chunk(4096, '\0');
    std::string got;
    // The reply has one time limit across all its reads, counted from after the write. The write
    // has its own limit, so an attempt can last about twice `timeout`.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.find('\n') == std::string::npos) {
      // Checked before each read, so the buffer can pass the limit by at most one 4096-byte chunk.
      if (got.size() > kMaxReplyLineBytes) co_return false;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) co_return false;
      auto read = co_await stream->read_some(std::span<char>(chunk.data(), chunk.size()), left);
      // Zero bytes read without a newline means no complete reply, so this attempt fails.
      if (!read || *read == 0) co_return false;
      got.append(chunk.data(), *read);
    }
    // Only the first line is judged; bytes after the newline are ignored.
    std::string_view line(got.data(), got.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    co_return is_helper_status_reply(line, want);
  };
  auto answer = asio::co_spawn(io, ask(pid, timeout), asio::use_future);
  io.run();
  // The coroutine is done by now, so this does not wait, but it rethrows an exception that escaped
  // the coroutine.
  return answer.get();
}

}  // namespace

// Both fields must have the exact type: a helper_pid of "42" as a string is refused. The number is
// compared as 64 bits, so 4294967338 is not cut down to 42.
bool is_helper_status_reply(std::string_view line, std::uint32_t pid) {
  auto parsed = parse_json_strict(line);
  if (!parsed || !parsed->is_object()) return false;
  auto status = parsed->find("status");
  if (status == parsed->end() || !status->is_string()) return false;
  const auto& text = status->get_ref<const std::string&>();
  if (text != "idle" && text != "connected") return false;
  auto helper_pid = parsed->find("helper_pid");
  return helper_pid != parsed->end() && helper_pid->is_number_unsigned() &&
         helper_pid->get<std::uint64_t>() == pid;
}

// For example, 1066 with specific code 7 gives ServiceSpecific(7), while 0 gives Win32(0) and the
// specific code is ignored.
std::string service_exit_code_text(std::uint32_t win32_exit_code, std::uint32_t service_specific_exit_code) {
  if (win32_exit_code == kServiceSpecificError)
    return "ServiceSpecific(" + std::to_string(service_specific_exit_code) + ")";
  return "Win32(" + std::to_string(win32_exit_code) + ")";
}

namespace {

// Asks the control pipe until the service's own process answers, looking at the service again
// between attempts: a service that stops meanwhile ends the wait at once, and one that was
// started again is asked under its new process id.
Status wait_control_pipe(const platform::ServiceHandle& service, std::uint32_t pid,
                         std::chrono::steady_clock::time_point deadline,
                         const ServiceReadinessTimings& timings) {
  for (;;) {
    // Asking comes before the deadline check, so at least one attempt is made even if the state
    // polling used up the time.
    if (control_pipe_answers_from(pid, timings.pipe_answer)) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("Service is running but its control pipe did not answer from service process " +
                   std::to_string(pid) + " within 45s");
    }
    std::this_thread::sleep_for(timings.poll);
    auto polled = service.query_status();
    // An unusable status says nothing about the process, so the previous id is asked again.
    if (!polled || !known_state(polled->current_state)) continue;
    if (polled->current_state == static_cast<std::uint32_t>(platform::ServiceState::stopped)) {
      return Error("Service exited before readiness (exit_code=" +
                   service_exit_code_text(polled->win32_exit_code, polled->service_specific_exit_code) + ")");
    }
    // The id is taken over only while running and non-zero; in a pending state the old one stays.
    if (polled->current_state == static_cast<std::uint32_t>(platform::ServiceState::running) &&
        polled->process_id != 0)
      pid = polled->process_id;
  }
}

}  // namespace

Status start_service_and_wait_ready(const ServiceReadinessTimings& timings) {
  using platform::ServiceState;
  auto manager = platform::ServiceManager::connect(platform::service::kManagerConnect);
  if (!manager) return Error(std::string("Failed to connect to Service Manager: ") + kServiceCallErrorText);
  auto service =
      manager->open_service(kHelperServiceName, platform::service::kStart | platform::service::kQueryStatus);
  if (!service) return Error(std::string("Failed to open service: ") + kServiceCallErrorText);
  auto status = service->query_status();
  if (!status) return Error(std::string("Failed to query service: ") + kServiceCallErrorText);
  if (!known_state(status->current_state))
    return Error("Failed to query service: invalid service status value");

  switch (static_cast<ServiceState>(status->current_state)) {
    case ServiceState::running:
      // An already running service is not started again, and the pipe wait gets the whole
      // deadline.
      return wait_control_pipe(*service, status->process_id,
                               std::chrono::steady_clock::now() + timings.deadline, timings);
    case ServiceState::stop_pending:
      return Error("Service is still stopping; refusing to overlap a new start");
    case ServiceState::stopped:
    case ServiceState::pause_pending:
    case ServiceState::paused:
      if (auto started = service->start(); !started)
        return Error(std::string("Failed to start service: ") + kServiceCallErrorText);
      break;
    // A start or continue is already under way, so no request is sent and only the wait follows.
    case ServiceState::start_pending:
    case ServiceState::continue_pending:
      break;
  }

  // The clock starts after the start request has returned, so time spent in that call is not
  // counted.
  const auto deadline = std::chrono::steady_clock::now() + timings.deadline;
  // Holds the newest valid status for the time-out message; until a poll succeeds, that is the
  // status from before the start.
  platform::ServiceStatusProcess last = *status;
  std::optional<std::string> last_query_error;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("Service did not reach Running state within 45s (last_state=" +
                   platform::service_state_name(last.current_state) + ", exit_code=" +
                   service_exit_code_text(last.win32_exit_code, last.service_specific_exit_code) +
                   ", last_query_error=" + last_query_error.value_or("none") + ")");
    }
    std::this_thread::sleep_for(timings.poll);
    auto polled = service->query_status();
    if (!polled) {
      last_query_error = kServiceCallErrorText;
      continue;
    }
    if (!known_state(polled->current_state)) {
      last_query_error = "invalid service status value";
      continue;
    }
    // A valid poll clears the error, so the time-out message names a query failure only if no good
    // poll came after it.
    last_query_error.reset();
    last = *polled;
    if (last.current_state == static_cast<std::uint32_t>(ServiceState::running)) {
      // The same deadline is handed on, so the pipe wait gets only the time that is left.
      return wait_control_pipe(*service, last.process_id, deadline, timings);
    }
    if (last.current_state == static_cast<std::uint32_t>(ServiceState::stopped)) {
      return Error("Service exited before readiness (exit_code=" +
                   service_exit_code_text(last.win32_exit_code, last.service_specific_exit_code) + ")");
    }
  }
}

}  // namespace corvane::helper
