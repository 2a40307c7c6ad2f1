// The elevated --install run: the helper's executables folder becomes the single home of the
// helper program, the tunnel program and the Wintun library (replaced together from the folder
// of the running installer), the service "CorvaneVPNHelper" is registered or updated to run the
// installed copy, the service and the folders get their access lists, and the service is started
// and awaited. Progress lines go to standard output; on failure the run undoes what it can (a
// service it created is deleted, a service it stopped is started again) and returns one error.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "helper_install/service_readiness.h"

namespace corvane::helper {

inline constexpr std::string_view kHelperDisplayName = "Corvane VPN Helper";
inline constexpr std::string_view kHelperDescription =
    "Corvane VPN privileged helper — manages the Ziti tunnel and DNS policy";
// The service's access list: the system and administrators as the service manager gives them;
// interactive users may query the service's status and start it, never stop it (a user who could
// stop the helper and then take its pipe name would keep every other user from the helper).
inline constexpr std::string_view kHelperServiceAccessList =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;LCRP;;;IU)";

struct InstallTimings {
  std::chrono::milliseconds create_race_deadline{20000};
  std::chrono::milliseconds stop_poll{200};
  int stop_polls = 30;
  ServiceReadinessTimings readiness{};
};

// The file placed beside the installer: in its folder, its "resources" subfolder, the parent
// folder, or the parent's "resources" subfolder, the first that is a file. Errors: "Installer
// executable has no parent directory", "Bundled Windows companion {name} was not found".
Result<std::filesystem::path> find_companion_file(const std::filesystem::path& installer,
                                                  std::string_view name);

// Gives the helper folder and its "bin" folder to Administrators with the access lists of the
// helper ("icacls" from System32, then the stand-in's ownership and 0755 folders). A folder owned
// by a non-administrator account is refused.
Status protect_helper_folders();

Status install_helper_service(const InstallTimings& timings = {});

}  // namespace corvane::helper
