/*
 * Turns command-line flags into a HelperMode and a mode back into its name; without a known flag
 * the mode is Service.
 */
#include "helper_host/helper_mode.h"

#include <algorithm>
#include <array>
#include <utility>

namespace corvane::helper {

HelperMode helper_mode_from_args(const std::vector<std::string>& args) {
  constexpr std::array<std::pair<std::string_view, HelperMode>, 4> kFlags = {{
      {"--install", HelperMode::Install},
      {"--uninstall", HelperMode::Uninstall},
      {"--reset", HelperMode::Reset},
      {"--standalone", HelperMode::Standalone},
  }};
  // The table's order decides, not the order of the arguments: --standalone --install gives
  // Install, because --install is looked for first.
  for (const auto& [flag, mode] : kFlags) {
    if (std::find(args.begin(), args.end(), flag) != args.end()) return mode;
  }
  return HelperMode::Service;
}

std::string_view helper_mode_name(HelperMode mode) {
  switch (mode) {
    case HelperMode::Install:
      return "Install";
    case HelperMode::Uninstall:
      return "Uninstall";
    case HelperMode::Reset:
      return "Reset";
    case HelperMode::Standalone:
      return "Standalone";
    // Service leaves the switch for the shared return below, which a value outside the enumerators
    // reaches too.
    case HelperMode::Service:
      break;
  }
  return "Service";
}

}  // namespace corvane::helper
