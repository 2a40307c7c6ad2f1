/*
 * Checks the request, stores the package bytes in the Installer folder and then records the run in
 * a log there. Each step returns early on failure, so a log line is written only after its package
 * is in place.
 */
#include "platform/package_installer.h"

#include <string>

#include "package_installer_common.h"
#include "platform/file_system.h"
#include "platform/machine.h"

namespace corvane::platform {

std::filesystem::path package_installer_dir() {
  return windows_dir() / "Installer";
}

Status run_package_installer(std::string_view file_name, std::string_view bytes, std::string_view mode) {
  CORVANE_TRY_STATUS(check_installer_request(file_name, mode));
  const std::filesystem::path dir = package_installer_dir();
  if (Status made = create_dir_all(dir); !made)
    return made.error().context("cannot prepare the installer folder");
  if (Status written = replace_file_atomically(dir / std::string(file_name), bytes); !written) {
    return written.error().context("cannot hand the package to the installer");
  }
  // One line per run: a.msi in mode install with 1024 bytes gives "a.msi mode=install bytes=1024".
  std::string line(file_name);
  line += " mode=";
  line += mode;
  line += " bytes=";
  line += std::to_string(bytes.size());
  line += '\n';
  if (Status logged = append_file(dir / "installs.log", line); !logged) {
    return logged.error().context("cannot record the installation");
  }
  return ok_status();
}

}  // namespace corvane::platform
