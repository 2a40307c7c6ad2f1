#include "helper_host/helper_uninstall.h"

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "helper_contracts/component_files.h"
#include "helper_contracts/helper_paths.h"
#include "helper_host/install_guards.h"
#include "helper_host/service_installation.h"
#include "helper_host/service_runtime.h"
#include "helper_install/installer_output.h"
#include "platform/file_system.h"
#include "platform/folder_handle.h"
#include "platform/machine.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/user_accounts.h"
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

// The uninstall runs as the system account, and a user may have made the helper's folder (or a
// folder in it) before the helper did, as a link to someone else's files or as a folder of their
// own. So nothing is removed by path: every folder is opened without following a link and checked
// to be a real folder of the machine's privileged owner, and each entry is removed relative to the
// folder that was checked. What is refused is left alone and named in the output.

// The system account and the Administrators group (both 0 as the platform numbers accounts; root
// here), or the account this run has (the system account when the installer runs it).
bool privileged_owner(std::uint32_t owner) {
  return owner == 0 || owner == platform::current_user_id();
}

bool missing(const Error& error) {
  return error.is_os(platform::os_error::kFileNotFound) || error.is_os(platform::os_error::kPathNotFound);
}

void say_left_folder(const fs::path& path, std::string_view reason) {
  say("Left folder " + path.string() + " in place, nothing in it removed: " + std::string(reason) + "\n");
}

// A folder of the helper opened for the clean-up: the open folder, or nothing when it is missing
// or was refused (a refusal is said).
struct CheckedFolder {
  std::optional<platform::FolderHandle> handle;
  bool refused = false;
};

CheckedFolder refuse_folder(const fs::path& path, std::string_view reason) {
  say_left_folder(path, reason);
  return CheckedFolder{std::nullopt, true};
}

// The folder `name` in `parent`, used only when it is a real folder of a privileged owner.
CheckedFolder open_checked_folder(const platform::FolderHandle& parent, std::string_view name) {
  const fs::path path = parent.path() / std::string(name);
  auto folder = parent.open_folder(name);
  if (!folder) {
    if (missing(folder.error())) return {};
    if (folder.error().is_os(platform::os_error::kCantAccessFile)) return refuse_folder(path, "a link");
    if (folder.error().is_os(platform::os_error::kDirectoryName)) return refuse_folder(path, "not a folder");
    return refuse_folder(path, folder.error().message());
  }
  auto owner = folder->owner_id();
  if (!owner) return refuse_folder(path, owner.error().message());
  if (!privileged_owner(*owner)) return refuse_folder(path, "owned by another account");
  return CheckedFolder{std::move(*folder), false};
}

// The helper's folder, opened within its parent, which is kept open for the folder's removal.
struct HelperFolder {
  std::optional<platform::FolderHandle> parent;
  CheckedFolder data;
};

HelperFolder open_helper_folder() {
  const fs::path path = helper_data_dir();
  auto parent = platform::FolderHandle::open_no_follow(path.parent_path());
  if (!parent) {
    if (missing(parent.error())) return {};
    return HelperFolder{std::nullopt, refuse_folder(path, parent.error().message())};
  }
  CheckedFolder data = open_checked_folder(*parent, path.filename().string());
  return HelperFolder{std::move(*parent), std::move(data)};
}

// Removes the regular file `name` of the checked folder; anything else there is left and said.
void remove_entry(const platform::FolderHandle& folder, std::string_view name) {
  Status removed = folder.remove_regular_file(name);
  if (removed || missing(removed.error())) return;
  const fs::path path = folder.path() / std::string(name);
  if (removed.error().is_os(platform::os_error::kAccessDenied)) {
    auto metadata = folder.entry_metadata(name);
    if (metadata && metadata->type != platform::FileType::regular) {
      say("Left " + path.string() + " in place: " +
          (metadata->type == platform::FileType::symlink ? "a link" : "not a regular file") + "\n");
      return;
    }
  }
  say("Left " + path.string() + " in place: " + removed.error().message() + "\n");
}

// Removes the folder `name` of `parent` when it is empty; one that still holds what the helper
// does not list stays without a word.
void remove_folder_if_empty(const platform::FolderHandle& parent, std::string_view name) {
  Status removed = parent.remove_empty_folder(name);
  if (removed || missing(removed.error()) || removed.error().is_os(platform::os_error::kDirNotEmpty)) return;
  say("Left folder " + (parent.path() / std::string(name)).string() +
      " in place: " + removed.error().message() + "\n");
}

// Every folder is closed before its removal: on Windows a folder goes when its last handle closes.
void remove_helper_files_in(const platform::FolderHandle& data) {
  for (std::string_view name : {kPidMarkerName, kStatusFileName, kResolverJournalName, kHelperLogName})
    remove_entry(data, name);
  if (CheckedFolder bin = open_checked_folder(data, "bin"); bin.handle) {
    for (std::string_view name : {kHelperImageName, kManagedTunnelProgramName, kWintunLibraryName})
      remove_entry(*bin.handle, name);
    bin.handle.reset();
    remove_folder_if_empty(data, "bin");
  }
  // The tunnel's identity copies (a killed helper leaves its own) hold the user's identity: they
  // go with their folder, which holds nothing else. The names are listed by path; each removal
  // acts in the folder that was checked.
  if (CheckedFolder copies = open_checked_folder(data, kTunnelIdentityFolderName); copies.handle) {
    auto entries = platform::list_directory(copies.handle->path());
    if (!entries) say_left_folder(copies.handle->path(), entries.error().message());
    for (const auto& entry : entries.value_or(std::vector<platform::DirectoryEntry>{}))
      remove_entry(*copies.handle, entry.name);
    copies.handle.reset();
    remove_folder_if_empty(data, kTunnelIdentityFolderName);
  }
}

void remove_helper_files(HelperFolder folder) {
  const std::string name = folder.data.handle->path().filename().string();
  remove_helper_files_in(*folder.data.handle);
  folder.data.handle.reset();
  remove_folder_if_empty(*folder.parent, name);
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

  // The helper's folder is checked before the network clean-up, which reads and rewrites the
  // resolver journal in it.
  HelperFolder folder = open_helper_folder();
  if (network_recovery && folder.data.refused) {
    say("Skipped the network clean-up: its resolver journal is in the folder left in place.\n");
  } else if (network_recovery) {
    if (auto cleaned = network_recovery(); !cleaned)
      return Error("Uninstall network cleanup failed: " + cleaned.error().message());
  }
  if (folder.data.handle) remove_helper_files(std::move(folder));
  say("Service '" + std::string(kHelperServiceName) + "' uninstalled successfully.\n");
  return {};
}

}  // namespace corvane::helper
