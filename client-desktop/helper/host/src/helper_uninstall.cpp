#include "helper_host/helper_uninstall.h"

#include <cstdio>
#include <string>
#include <thread>

#include "helper_contracts/component_files.h"
#include "helper_contracts/helper_paths.h"
#include "helper_host/install_guards.h"
#include "helper_host/service_installation.h"
#include "helper_host/service_runtime.h"
#include "helper_install/installer_output.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "supervisor/command_runner.h"
#include "supervisor/orphan_cleanup.h"
#include "supervisor/tunnel_identity_copy.h"
#include "supervisor/tunnel_processes.h"

namespace corvane::helper {

namespace fs = std::filesystem;

namespace {

// Ends every other process of the helper image and the helper's own tunnel processes; outcomes
// are judged by the checks that follow.
void end_residual_processes(std::uint32_t own_pid) {
  const std::string script =
      "Get-Process -Name 'corvane-vpn-helper' -ErrorAction SilentlyContinue | Where-Object { $_.Id -ne " +
      std::to_string(own_pid) + " } | Stop-Process -Force -ErrorAction SilentlyContinue";
  (void)run_command_bounded(
      PreparedCommand{platform::system32_dir() / "WindowsPowerShell" / "v1.0" / "powershell.exe",
                      {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script}});
  // Only the tunnel processes that run the helper's managed program: another product's tunnel
  // (or the client's enrolment run) is none of the uninstaller's business.
  (void)cleanup_orphan_zet_processes(std::nullopt);
}

struct Residuals {
  bool helper = false;
  bool tunnel = false;
};

Result<Residuals> check_residuals(std::uint32_t own_pid) {
  Residuals out;
  CORVANE_TRY(out.helper, is_process_image_running(kHelperImageName, true, own_pid));
  CORVANE_TRY(auto owned, list_owned_tunnel_processes());
  out.tunnel = !owned.empty();
  return out;
}

void remove_helper_files() {
  const fs::path data = helper_data_dir();
  const fs::path bin = data / "bin";
  for (const fs::path& file :
       {data / std::string(kPidMarkerName), data / std::string(kStatusFileName),
        data / std::string(kResolverJournalName), data / std::string(kHelperLogName),
        bin / std::string(kHelperImageName), bin / std::string(kManagedTunnelProgramName),
        bin / std::string(kWintunLibraryName)}) {
    (void)platform::remove_file(file);
  }
  // The tunnel's identity copies (a killed helper leaves its own) hold the user's identity: they
  // go with their folder.
  (void)remove_tunnel_identity_copies();
  (void)platform::remove_directory(tunnel_identity_dir());
  (void)platform::remove_directory(bin);
  (void)platform::remove_directory(data);
}

}  // namespace

Status uninstall_helper_service(const NetworkRecovery& network_recovery, const UninstallTimings& timings) {
  auto manager = platform::ServiceManager::connect(platform::service::kManagerConnect);
  if (!manager) return Error(service_call_error("Failed to connect to Service Manager"));
  auto service = open_helper_service_by_name(
      *manager, platform::service::kDelete | platform::service::kStop | platform::service::kQueryStatus);
  if (!service) {
    if (!service.error().is_os(platform::os_error::kServiceDoesNotExist))
      return Error(service_call_error("Failed to open service"));
    say("Service is already absent; cleaning residual resources.\n");
  } else {
    const auto stopped = static_cast<std::uint32_t>(platform::ServiceState::stopped);
    if (auto status = service->query_status(); status && status->current_state != stopped) {
      (void)service->control(platform::service::kControlStop);
      for (int poll = 0; poll < timings.stop_polls; ++poll) {
        std::this_thread::sleep_for(timings.stop_poll);
        auto now = service->query_status();
        if (now && now->current_state == stopped) break;
      }
    }
    if (auto removed = service->remove(); !removed)
      return Error(service_call_error("Failed to delete service"));
  }

  const auto own_pid = static_cast<std::uint32_t>(platform::current_process_id());
  end_residual_processes(own_pid);
  for (int pass = 0; pass < timings.residual_passes; ++pass) {
    std::this_thread::sleep_for(timings.residual_poll);
    CORVANE_TRY(Residuals alive, check_residuals(own_pid));
    if (!alive.helper && !alive.tunnel) break;
    end_residual_processes(own_pid);
  }
  CORVANE_TRY(Residuals alive, check_residuals(own_pid));
  if (alive.helper || alive.tunnel) {
    return Error(std::string("Uninstall could not terminate all privileged processes (helper_alive=") +
                 (alive.helper ? "true" : "false") +
                 ", ziti_edge_tunnel_alive=" + (alive.tunnel ? "true" : "false") + ")");
  }

  if (network_recovery) {
    if (auto cleaned = network_recovery(); !cleaned)
      return Error("Uninstall network cleanup failed: " + cleaned.error().message());
  }
  remove_helper_files();
  say("Service '" + std::string(kHelperServiceName) + "' uninstalled successfully.\n");
  return {};
}

}  // namespace corvane::helper
