// The names of the helper's files that the installer and the desktop client both look for: the
// helper program's image name, the resolver recovery journal in the helper's folder, and the
// component set in "C:\ProgramData\corvane-vpn\bin" with the names an unfinished replacement of
// it leaves there.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "helper_contracts/helper_paths.h"

namespace corvane::helper {

// The helper program, as its file and its processes are named.
inline constexpr std::string_view kHelperImageName = "corvane-vpn-helper.exe";
inline constexpr std::string_view kWintunLibraryName = "wintun.dll";
// The resolver recovery journal in the helper's folder.
inline constexpr std::string_view kResolverJournalName = "resolvers.json";

// The component set, helper first.
inline constexpr std::array<std::string_view, 3> kHelperComponentNames = {
    kHelperImageName, kManagedTunnelProgramName, kWintunLibraryName};

// The durable marker of a replacement in progress and the name it is written under first.
inline constexpr const char* kComponentMarkerName = ".corvane-component-update.json";
inline constexpr const char* kComponentMarkerWritingName = ".corvane-component-update.writing";

// Every name whose presence in the components folder means a replacement is unfinished: the
// marker, its writing form and the staged copy (".{name}.installing") of each component.
std::vector<std::string> component_update_marker_names();

}  // namespace corvane::helper
