#include "helper_host/helper_main.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "helper_host/helper_daemon.h"
#include "helper_host/network_recovery.h"
#include "helper_host/service_runtime.h"
#include "platform/machine.h"
#include "platform/service_host.h"

namespace corvane::helper {

Status install_service(HelperMode mode, const ElevatedRunSettings& settings) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread(elevated_operation_watchdog, done, settings.budget).detach();
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start elevated operation watchdog: ") + e.what());
  }
  Status result = mode == HelperMode::Install
                      ? install_helper_service(settings.install)
                      : uninstall_helper_service(settings.network_recovery
                                                     ? settings.network_recovery
                                                     : NetworkRecovery(recover_helper_network_state),
                                                 settings.uninstall);
  done->store(true);
  return result;
}

Status helper_main(const std::vector<std::string>& args) {
  const HelperMode mode = helper_mode_from_args(args);
  switch (mode) {
    case HelperMode::Install:
    case HelperMode::Uninstall:
    case HelperMode::Reset:
      return install_service(mode);
    case HelperMode::Standalone:
      return run_helper_daemon_to_completion(DaemonInputs{});
    case HelperMode::Service:
      break;
  }
  auto dispatched = platform::run_service_dispatcher(
      kHelperServiceName, [](std::vector<std::string> arguments) { service_main(std::move(arguments)); });
  if (dispatched) return {};
  const std::string error = std::string("Failed to start service dispatcher: ") + kServiceCallErrorText;
  const std::string line = "Not started as service (" + error + "), running standalone...\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return run_helper_daemon_to_completion(DaemonInputs{});
}

int helper_process_main(int argc, char** argv) {
  platform::apply_machine_environment_defaults();
  std::vector<std::string> args(argv, argv + argc);
  Status result = helper_main(args);
  if (result) return 0;
  const std::string line = "Error: " + result.error().message() + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace corvane::helper
