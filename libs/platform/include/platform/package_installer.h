// Running a downloaded installer package of the client's own update (on Windows: the package's
// installer, started elevated with the switches of the installer mode; "passive" shows progress
// and asks nothing; docs/platform.md has the details). Callers hand over only packages whose
// signature they have verified.
//
// Stand-in: the package is recorded into the simulated machine. Its bytes are written to
// <machine root>/Windows/Installer/<file name> (atomically), and one line
// "<file name> mode=<mode> bytes=<size>" is appended to <machine root>/Windows/Installer/installs.log.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace corvane::platform {

// The folder the stand-in records installed packages in (on Windows: the one that holds the
// packages while they are installed).
std::filesystem::path package_installer_dir();

// Installs the package. The file name must be a plain name (letters, digits, ".", "-", "_", not
// starting with "."); the mode is "passive", "basicUi" or "quiet".
Status run_package_installer(std::string_view file_name, std::string_view bytes, std::string_view mode);

}  // namespace corvane::platform
