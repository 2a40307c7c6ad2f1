/*
 * Turns the command line into one run of the helper and an exit code. helper_process_main applies
 * the environment defaults, lets answer_command_line deal with help, version and unknown flags,
 * and only then calls helper_main, which picks the mode. Install, uninstall and reset run on the
 * calling thread with a watchdog beside them; the other modes run the daemon, through the service
 * dispatcher or in the foreground.
 */
#include "helper_host/helper_main.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <span>
#include <system_error>
#include <thread>

#include "app_context/app_context.h"
#include "base/program_flags.h"
#include "helper_host/helper_daemon.h"
#include "helper_host/network_recovery.h"
#include "helper_host/service_runtime.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/service_host.h"

namespace corvane::helper {

Status install_service(HelperMode mode, const ElevatedRunSettings& settings) {
  // Shared ownership keeps the flag alive for the detached watchdog, which may still be waiting
  // when this function returns.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // Started first so that the budget covers the whole operation; if the thread cannot be
    // created, the run ends before changing anything.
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
  // Set after a failed result too; otherwise a process still alive at the end of the budget would
  // exit with 124 instead of its own code.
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
  // service_main returns nothing, so a daemon failure in service mode is not seen here; a
  // dispatcher failure leads to the foreground run below.
  auto dispatched = platform::run_service_dispatcher(
      kHelperServiceName, [](std::vector<std::string> arguments) { service_main(std::move(arguments)); });
  if (dispatched) return {};
  const std::string error = std::string("Failed to start service dispatcher: ") + kServiceCallErrorText;
  const std::string line = "Not started as service (" + error + "), running standalone...\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return run_helper_daemon_to_completion(DaemonInputs{});
}

std::string helper_usage() {
  return std::string(
             "Usage: corvane-vpn-helper.exe [--install | --uninstall | --reset | --standalone]\n"
             "\n"
             "The privileged helper of Corvane Zuro. Without a flag it runs as the Windows service ") +
         kHelperServiceName +
         " (the service manager\n"
         "starts it so); started otherwise it then serves in the foreground.\n"
         "\n"
         "  --install      install or update the helper service (as an administrator)\n"
         "  --uninstall    stop and remove the helper service and the helper's files\n"
         "  --reset        the same as --uninstall\n"
         "  --standalone   serve in the foreground instead of as the service\n"
         "  -h, --help     show this help\n"
         "  -V, --version  show the version\n";
}

std::optional<int> answer_command_line(const std::vector<std::string>& args) {
  constexpr std::array<std::string_view, 4> kFlags = {"--install", "--uninstall", "--reset", "--standalone"};
  // Drops the program name; the empty list is split off because subspan(1) of an empty span is
  // undefined behaviour.
  const auto words = args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);
  auto reply = reply_to_program_flags(words, kFlags, helper_usage(),
                                      "corvane-vpn-helper " + std::string(client::kAppVersion) + "\n");
  if (!reply) return std::nullopt;
  platform::write_standard_text(reply->to_standard_error ? stderr : stdout, reply->text);
  return reply->exit_code;
}

int helper_process_main(int argc, char** argv) {
  platform::apply_machine_environment_defaults();
  std::vector<std::string> args = platform::program_arguments(argc, argv);
  // Tests whether a value is present, not the number: --help answers 0, which must still end the
  // program here.
  if (auto answered = answer_command_line(args)) return *answered;
  Status result = helper_main(args);
  if (result) return 0;
  const std::string line = "Error: " + result.error().message() + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace corvane::helper
