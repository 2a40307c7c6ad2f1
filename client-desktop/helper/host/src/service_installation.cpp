/*
 * Installs the helper as an auto-start Windows service or updates the one already registered.
 * install_helper_service checks the bundled files, stops an old service, protects the target
 * folders, replaces the files, then creates or reconfigures the registration and starts it. The
 * order matters: the old service keeps running until the bundle has passed its check, and the
 * folders are protected before files go into them. On an early return, one guard deletes a service
 * this run created and the other restarts one that existed before.
 */
#include "helper_host/service_installation.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "helper_contracts/component_files.h"
#include "helper_contracts/helper_paths.h"
#include "helper_contracts/ziti_sidecar_contract.h"
#include "helper_host/install_guards.h"
#include "helper_host/service_runtime.h"
#include "helper_install/component_replacement.h"
#include "helper_install/installer_output.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/user_accounts.h"
#include "supervisor/command_runner.h"

namespace corvane::helper {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Stop and delete are included for IncompleteServiceGuard, which rolls back through a copy of this
// handle. Windows also requires the start right for setting failure actions that restart the
// service.
constexpr std::uint32_t kServiceAccess = platform::service::kChangeConfig | platform::service::kQueryStatus |
                                         platform::service::kStart | platform::service::kStop |
                                         platform::service::kDelete;
constexpr std::uint32_t kAdministratorsUid = 0;

// Compares text only, after folding . and .. parts: bin/../bin/a equals bin/a, but links are not
// resolved.
bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

bool is_file(const fs::path& path) {
  auto metadata = platform::file_metadata(path);
  return metadata && metadata->type != platform::FileType::directory;
}

// Used for both creating and reconfiguring, so an updated service gets the same settings as a new
// one.
platform::ServiceConfig registration(const fs::path& program) {
  platform::ServiceConfig config;
  config.display_name = std::string(kHelperDisplayName);
  config.binary_path = program.string();
  config.service_type = platform::service::kWin32OwnProcess;
  config.start_type = platform::service::kAutoStart;
  config.error_control = platform::service::kErrorNormal;
  return config;
}

// Successive failures wait longer for their restart, from 5 s (5000 ms) to 900 s; Windows repeats
// the last action after that. The count starts again after 3600 s without a failure.
platform::ServiceFailureActions failure_actions() {
  platform::ServiceFailureActions actions;
  actions.reset_period_s = 3600;
  for (int seconds : {5, 10, 30, 60, 120, 300, 600, 900}) {
    actions.actions.push_back(
        {platform::service::kActionRestart, static_cast<std::uint32_t>(seconds) * 1000});
  }
  return actions;
}

Status run_icacls(const fs::path& folder, std::vector<std::string> args) {
  // icacls expects the folder ahead of its options.
  args.insert(args.begin(), folder.string());
  auto output = run_command_bounded(PreparedCommand{platform::system32_dir() / "icacls.exe", args});
  if (!output) return Error("Failed to launch icacls: " + output.error().message());
  if (output->exit_code != 0) {
    return Error("Failed to secure helper binary directory: " + tool_output_text(output->stdout_bytes) + " " +
                 tool_output_text(output->stderr_bytes));
  }
  return {};
}

// The folder must be a real folder whose owner is an administrator (the helper's own account
// stands for it on this platform).
Status check_folder_owner(const fs::path& folder) {
  auto refuse = [&](const std::string& reason) {
    return Error("Failed to secure helper binary directory: refusing to use helper folder " +
                 folder.string() + ": " + reason);
  };
  auto metadata = platform::link_metadata(folder);
  if (!metadata) return refuse(metadata.error().message());
  if (metadata->type != platform::FileType::directory) return refuse("not a folder");
  auto owner = platform::path_owner_id(folder);
  if (!owner) return refuse(owner.error().message());
  if (*owner != kAdministratorsUid && *owner != platform::current_user_id())
    return refuse("owned by a non-administrator account");
  return {};
}

// Step 7: a running service is stopped before its files are replaced. True when one exists.
Result<bool> stop_existing_service(const InstallTimings& timings) {
  {
    // This first look needs query access only. A failure here is read as no service to stop, so a
    // first install can go on; from the second connection on, a failure ends the update.
    auto manager = platform::ServiceManager::connect(platform::service::kManagerConnect);
    if (!manager) return false;
    auto probe = open_helper_service_by_name(*manager, platform::service::kQueryStatus);
    if (!probe) return false;
  }
  auto wrap = [](const std::string& e) {
    return Error("Failed to stop existing service before update: " + e);
  };
  auto manager = platform::ServiceManager::connect(platform::service::kManagerConnect);
  if (!manager) return wrap(service_call_error("Failed to connect to Service Manager"));
  auto service =
      open_helper_service_by_name(*manager, platform::service::kStop | platform::service::kQueryStatus);
  if (!service) return wrap(service_call_error("Failed to open service"));
  auto status = service->query_status();
  if (!status) return wrap(service_call_error("Failed to query service"));
  using platform::ServiceState;
  // True means the service exists, not that this call stopped it, so the caller arms the recovery
  // here too.
  if (status->current_state == static_cast<std::uint32_t>(ServiceState::stopped)) return true;
  if (status->current_state != static_cast<std::uint32_t>(ServiceState::stop_pending)) {
    if (auto stopped = service->control(platform::service::kControlStop); !stopped)
      return wrap(service_call_error("Failed to stop service"));
  }
  // Sleeps at most stop_polls times for stop_poll each. A query that fails counts as not stopped
  // yet, and a service that was already stopping joins here without a second stop request.
  for (int poll = 0; poll < timings.stop_polls; ++poll) {
    std::this_thread::sleep_for(timings.stop_poll);
    auto now = service->query_status();
    if (now && now->current_state == static_cast<std::uint32_t>(ServiceState::stopped)) return true;
  }
  return wrap("Service did not reach Stopped state in time");
}

}  // namespace

// Looks beside the installer and in resources below it, then in the same two places one level up,
// and returns the first hit. For app/resources/setup.exe that is app/resources,
// app/resources/resources, app, then app/resources again.
Result<fs::path> find_companion_file(const fs::path& installer, std::string_view name) {
  const fs::path folder = installer.parent_path();
  if (folder.empty()) return Error("Installer executable has no parent directory");
  std::vector<fs::path> candidates{folder / std::string(name), folder / "resources" / std::string(name)};
  // A root folder is its own parent, so the comparison avoids searching it twice.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    candidates.push_back(folder.parent_path() / std::string(name));
    candidates.push_back(folder.parent_path() / "resources" / std::string(name));
  }
  for (const auto& candidate : candidates) {
    if (is_file(candidate)) return candidate;
  }
  return Error("Bundled Windows companion " + std::string(name) + " was not found");
}

Status protect_helper_folders() {
  const fs::path bin = managed_bin_dir();
  for (const fs::path& folder : {helper_data_dir(), bin}) {
    // The owner is checked before icacls runs, because after /setowner a foreign owner could no
    // longer be recognised.
    CORVANE_TRY_STATUS(check_folder_owner(folder));
    CORVANE_TRY_STATUS(run_icacls(folder, {"/setowner", "*S-1-5-32-544"}));
    // /inheritance:r drops the entries inherited from the parent, and /grant:r replaces earlier
    // explicit grants to the named SIDs. (OI)(CI) passes the new entries on to files and
    // subfolders.
    CORVANE_TRY_STATUS(run_icacls(folder, {"/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                                           "*S-1-5-32-544:(OI)(CI)F", "*S-1-5-32-545:(OI)(CI)RX"}));
    // The stand-in's form of that access list: owned by the administrator, read-only for others.
    if (auto mode = platform::set_permissions(folder, kHelperFolderMode); !mode)
      return Error("Failed to secure helper binary directory: " + mode.error().message());
  }
  return {};
}

Status install_helper_service(const InstallTimings& timings) {
  auto manager = platform::ServiceManager::connect(platform::service::kManagerConnect |
                                                   platform::service::kManagerCreateService);
  if (!manager) return Error(service_call_error("Failed to connect to Service Manager"));
  CORVANE_TRY(fs::path installer, platform::current_executable_path());
  const fs::path bin = managed_bin_dir();
  const fs::path installed = bin / std::string(kHelperImageName);

  // Restarts an existing service that this run stopped, when the run fails after that.
  UpdateRecoveryGuard recovery(
      [readiness = timings.readiness] { return start_service_and_wait_ready(readiness); });
  // Declared after recovery and so destroyed before it: a service created by a failed run is
  // deleted before the recovery tries a start.
  IncompleteServiceGuard incomplete;

  // When the helper already runs from its installed path, there is nothing to copy and the service
  // is not stopped here; only the registration is renewed.
  if (!same_path(installer, installed)) {
    CORVANE_TRY(fs::path tunnel, find_companion_file(installer, kManagedTunnelProgramName));
    CORVANE_TRY(fs::path wintun, find_companion_file(installer, kWintunLibraryName));
    const fs::path installed_tunnel = bin / std::string(kManagedTunnelProgramName);
    // Runs while the old service is still up, so a bundle that fails the check does not interrupt
    // it.
    CORVANE_TRY_STATUS(check_bundled_sidecar(tunnel, installed_tunnel));

    CORVANE_TRY(bool existed, stop_existing_service(timings));
    if (existed) recovery.arm();

    CORVANE_TRY_STATUS(protect_helper_folders());
    const std::vector<ComponentReplacement> plan{
        {installer, installed}, {tunnel, installed_tunnel}, {wintun, bin / std::string(kWintunLibraryName)}};
    if (auto replaced = replace_component_set(plan); !replaced) {
      return Error("Failed to replace Windows helper component set from " + installer.string() + " to " +
                   installed.string() + ": " + replaced.error().message());
    }
  }

  say("Service executable path: " + installed.string() + "\n");
  const platform::ServiceConfig config = registration(installed);
  std::optional<platform::ServiceHandle> service;
  const auto deadline = std::chrono::steady_clock::now() + timings.create_race_deadline;
  // Windows keeps a deleted service's name until the last handle to it closes, so creation can
  // fail for a while after a removal. Each pass creates the service, adopts an existing one, waits
  // to retry, or returns an error.
  for (int retry = 0; !service;) {
    auto created = manager->create_service(kHelperServiceName, config, kServiceAccess);
    std::optional<Error> failure;
    if (created) {
      say("Service created successfully.\n");
      // The guard gets a copy of the handle, since the steps below need their own. An existing
      // service opened further down is not given to the guard, so a failed update does not delete
      // it.
      incomplete.arm(*created);
      service.emplace(std::move(*created));
      break;
    }
    failure = created.error();
    bool race = failure->is_os(platform::os_error::kServiceMarkedForDelete);
    if (failure->is_os(platform::os_error::kServiceExists)) {
      auto opened = open_helper_service_by_name(*manager, kServiceAccess);
      if (opened) {
        say("Service already exists, updating configuration...\n");
        if (auto changed = opened->change_config(config); !changed)
          return Error(service_call_error("Failed to update service config"));
        service.emplace(std::move(*opened));
        break;
      }
      // The service existed at the create call but was gone or marked for deletion at the open.
      // That is the same race, so another attempt follows.
      if (!opened.error().is_os(platform::os_error::kServiceMarkedForDelete) &&
          !opened.error().is_os(platform::os_error::kServiceDoesNotExist)) {
        return Error(service_call_error("Failed to open concurrently-created service"));
      }
      race = true;
    }
    if (!race) {
      const auto code = failure->os_code();
      return Error(std::string("Failed to create service: ") + kServiceCallErrorText + " (os error: " +
                   (code ? "Some(" + std::to_string(*code) + ")" : std::string("None")) + ")");
    }
    // Checked after an attempt, so creation is tried at least once even with a zero deadline.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return Error(
          "Windows service name remained unavailable for " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(timings.create_race_deadline).count()) +
          "s after deletion (attempts=" + std::to_string(retry + 1) + ")");
    }
    // Retries 0, 1 and 2 wait 200, 400 and 800 ms; from retry 3 on, 1600 ms is cut to 1500.
    auto delay = std::min<std::chrono::milliseconds>(200ms * (1 << std::min(retry, 3)), 1500ms);
    // The last wait does not run past the deadline: with 300 ms left, 800 becomes 300.
    delay = std::min(delay, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    say("Service deletion/create race is still settling; retrying in " + std::to_string(delay.count()) +
        "ms...\n");
    std::this_thread::sleep_for(delay);
    ++retry;
  }

  if (!service->set_description(kHelperDescription))
    return Error(service_call_error("Failed to set service description"));
  if (!service->set_failure_actions(failure_actions()))
    return Error(service_call_error("Failed to set failure actions"));
  // Without this flag, Windows applies the restart actions only when the process ends without
  // reporting stopped. With it they also follow a stop with a non-zero exit code, which
  // service_main reports when the daemon fails.
  if (!service->set_failure_actions_flag(true))
    return Error(service_call_error("Failed to set failure flag"));

  // The access list is set before the start, and a failure ends the install, so a service created
  // by this run is rolled back rather than left with default rights.
  auto sdset = run_command_bounded(
      PreparedCommand{platform::system32_dir() / "sc.exe",
                      {"sdset", kHelperServiceName, std::string(kHelperServiceAccessList)}});
  if (!sdset)
    return Error("Failed to execute required Windows service DACL update: " + sdset.error().message());
  if (sdset->exit_code != 0) {
    return Error("Failed to set required Windows service DACL (exit=" + describe_exit_code(sdset->exit_code) +
                 "): " + tool_output_text(sdset->stdout_bytes) + " " + tool_output_text(sdset->stderr_bytes));
  }
  say("Service DACL set (Interactive Users can query/start).\n");

  say("Starting service...\n");
  if (auto ready = start_service_and_wait_ready(timings.readiness); !ready)
    return Error("Windows service was registered but failed readiness: " + ready.error().message());
  say("Service started and control plane is ready.\n");
  (void)incomplete.take();
  // Both guards are released only after the readiness check, so a service that registers but never
  // becomes ready is still undone.
  recovery.disarm();
  say("Service '" + std::string(kHelperServiceName) + "' installed successfully.\n");
  return {};
}

}  // namespace corvane::helper
