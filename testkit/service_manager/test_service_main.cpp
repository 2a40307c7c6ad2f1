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

#include "platform/service_host.h"

namespace {

using namespace corvane::platform;

std::mutex mutex;
std::condition_variable changed;
bool stop_requested = false;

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
      (void)set_service_status(
          *handle, report(ServiceState::running, service::kAcceptStop | service::kAcceptShutdown, 0, 0));
    }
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
