// A service program for tests: corvane_test_service <service name> <mode>
//
// Modes:
//   normal   reports START_PENDING (check point 1, wait hint 45000), RUNNING (accepts Stop and
//            Shutdown), and on Stop or Shutdown STOP_PENDING (check point 1, wait hint 30000) and
//            STOPPED with exit code 0
//   fail     the same, but ends STOPPED with 1066 and service-specific code 1
//   crash    ends the process without reporting when asked to stop
//   fail-at-once   reports START_PENDING, then STOPPED with 1066 and service-specific code 1
//   fail-zero      like normal, but ends STOPPED with 1066 and service-specific code 0
//   stay-starting  stays in START_PENDING until Stop, then stops like normal
//   slow-stop      like normal, but on Stop stays in STOP_PENDING for 30 s before STOPPED
//   run-then-exit  reports RUNNING, and 300 ms later STOPPED with 1066 and service-specific code 7
//   exit-at-once   ends with exit code 3 before connecting to the manager
//   report <pipe> [<namespace>]   like normal, and once RUNNING it connects to the pipe and writes "running",
//   so
//                  that the pipe's server learns the service's process and account
//   starting-until <pipe> [<namespace>]   reports START_PENDING (check point 2, wait hint 45000, accepts
//   Stop),
//                  connects to the pipe, writes "starting" and waits until the pipe's server
//                  closes it (20 s at most); then goes on like normal
// The namespace is the test's CORVANE_PIPE_NAMESPACE: a service gets the manager's environment,
// not its starter's.
// Interrogate is answered 0, every other control 120. Started by hand (not by the service
// manager) it writes "Not started as service (<error>)" to standard error and exits with 3.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/environment.h"
#include "platform/named_pipe.h"
#include "platform/service_host.h"

namespace {

using namespace corvane::platform;

std::mutex mutex;
std::condition_variable changed;
bool stop_requested = false;

// Tells the test over its pipe where the service is; with `until_closed`, waits until the test
// closes the pipe.
void tell_test(const std::string& pipe_name, std::string_view text, bool until_closed) {
  boost::asio::io_context context;
  auto stream = open_pipe(context.get_executor(), pipe_name);
  if (!stream) return;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        if (!co_await stream->write_all(text, std::chrono::seconds(5)) || !until_closed) co_return;
        char buffer[64];
        for (;;) {
          auto n = co_await stream->read_some(buffer, std::chrono::seconds(20));
          if (!n || *n == 0) co_return;
        }
      },
      boost::asio::detached);
  context.run();
}

ServiceStatus report(ServiceState state, std::uint32_t accepted, std::uint32_t check_point,
                     std::uint32_t wait_hint) {
  ServiceStatus status;
  status.current_state = static_cast<std::uint32_t>(state);
  status.controls_accepted = accepted;
  status.check_point = check_point;
  status.wait_hint = wait_hint;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: corvane_test_service <service name> <mode>\n";
    return 2;
  }
  const std::string name = argv[1];
  const std::string mode = argv[2];
  if (mode == "exit-at-once") return 3;
  const std::string report_pipe = argc > 3 ? argv[3] : "";
  if (argc > 4) set_env(kPipeNamespaceVariable, argv[4]);
  auto dispatched = run_service_dispatcher(name, [&](std::vector<std::string>) {
    auto handle =
        register_service_control_handler(name, [](std::uint32_t control, std::uint32_t) -> std::uint32_t {
          if (control == service::kControlStop || control == service::kControlShutdown) {
            std::lock_guard lock(mutex);
            stop_requested = true;
            changed.notify_all();
            return 0;
          }
          return control == service::kControlInterrogate ? 0 : 120;
        });
    if (!handle) return;
    (void)set_service_status(*handle, report(ServiceState::start_pending, 0, 1, 45000));
    if (mode == "fail-at-once") {
      ServiceStatus failed = report(ServiceState::stopped, 0, 0, 0);
      failed.win32_exit_code = 1066;
      failed.service_specific_exit_code = 1;
      (void)set_service_status(*handle, failed);
      return;
    }
    if (mode == "stay-starting") {
      (void)set_service_status(*handle, report(ServiceState::start_pending, service::kAcceptStop, 2, 45000));
    } else {
      if (mode == "starting-until") {
        (void)set_service_status(*handle,
                                 report(ServiceState::start_pending, service::kAcceptStop, 2, 45000));
        tell_test(report_pipe, "starting", true);
      }
      (void)set_service_status(
          *handle, report(ServiceState::running, service::kAcceptStop | service::kAcceptShutdown, 0, 0));
    }
    if (mode == "report") tell_test(report_pipe, "running", false);
    if (mode == "run-then-exit") {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ServiceStatus failed = report(ServiceState::stopped, 0, 0, 0);
      failed.win32_exit_code = 1066;
      failed.service_specific_exit_code = 7;
      (void)set_service_status(*handle, failed);
      return;
    }
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [] { return stop_requested; });
    }
    if (mode == "crash") std::_Exit(3);
    (void)set_service_status(*handle, report(ServiceState::stop_pending, 0, 1, 30000));
    if (mode == "slow-stop") std::this_thread::sleep_for(std::chrono::seconds(30));
    ServiceStatus stopped = report(ServiceState::stopped, 0, 0, 0);
    if (mode == "fail" || mode == "fail-zero") {
      stopped.win32_exit_code = 1066;
      stopped.service_specific_exit_code = mode == "fail" ? 1 : 0;
    }
    (void)set_service_status(*handle, stopped);
  });
  if (!dispatched) {
    std::cerr << "Not started as service (" << dispatched.error().message() << ")\n";
    return 3;
  }
  return 0;
}
