// The helper components the client was shipped with ("corvane-vpn-helper.exe",
// "ziti-edge-tunnel.exe", "wintun.dll") and their installed copies in
// "C:\ProgramData\corvane-vpn\bin": finding the shipped ones, deciding whether the installed ones
// are outdated, and the connect-time check that they are current. Nothing here writes to the
// installed-components folder or creates it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "helper_contracts/component_files.h"

namespace corvane::client {

inline constexpr std::string_view kHelperExeName = helper::kHelperImageName;
inline constexpr std::string_view kTunnelExeName = helper::kManagedTunnelProgramName;
inline constexpr std::string_view kWintunName = helper::kWintunLibraryName;
// The installed tunnel program as the helper expects it in a start request.
inline constexpr std::string_view kInstalledTunnelProgramText =
    "C:\\ProgramData\\corvane-vpn\\bin\\ziti-edge-tunnel.exe";

// "C:\ProgramData\corvane-vpn\bin" (nothing is created).
std::filesystem::path installed_components_dir();

// The program the helper's control pipe must be served by: the installed helper,
// "C:\ProgramData\corvane-vpn\bin\corvane-vpn-helper.exe", or the test override.
std::filesystem::path helper_server_image();
// Tests only: stands in for the installed helper's program (nothing: the real one).
void set_helper_server_image_for_testing(std::optional<std::filesystem::path> image);
// The pipe's server must run as the local system account, the service's. Tests only: a server
// of the client's own account is taken too (a fake helper in the test program; wine, which runs
// services as the calling user). Returns the setting before.
bool set_helper_server_own_account_for_testing(bool accepted);
bool helper_server_own_account_accepted();

// The client executable's path (the running process image, or the test override).
Result<std::filesystem::path> client_executable_path();
// Tests only: stands in for the running program's path (nothing: the real one).
void set_client_executable_path_for_testing(std::optional<std::filesystem::path> path);

// Beside the client, in its "binaries" and "resources" folders, beside its folder, and (in
// development builds only) in the source folder's "binaries" and "resources" folders.
std::optional<std::filesystem::path> find_bundled_component(std::string_view file_name);
// The tunnel program and the Wintun library that the helper's install takes from beside the
// client. A package built without them cannot install the helper: the failure names the
// missing one in Chinese for the person and gives the helper's own text for IT. Blocking (two
// file lookups).
Status check_bundled_companions();
// "corvane-vpn-helper.exe" beside the client executable, as text.
Result<std::string> find_bundled_helper_exe();
boost::asio::awaitable<Result<std::string>> discover_bundled_helper_timed();

// True when the installed components must be updated. Blocking.
Result<bool> helper_components_outdated();
boost::asio::awaitable<Result<bool>> probe_helper_version();

bool is_access_denied_error(std::string_view text);

// The installed tunnel program's path text when the installed components match the shipped ones.
// Blocking.
Result<std::string> ensure_helper_components_current(const std::filesystem::path& shipped_tunnel_program);

}  // namespace corvane::client
