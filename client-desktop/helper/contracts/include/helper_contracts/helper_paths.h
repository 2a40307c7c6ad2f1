// The helper's machine-wide folder "C:\ProgramData\corvane-vpn" and the files in it.
//
// The folder holds the helper log, the PID marker, the status file, the resolver recovery file
// and the `bin` folder of managed executables. It is the literal path on drive C (not taken
// from an environment variable); on the simulated machine drive C is the machine root.
//
// Access rule: the helper creates the folder itself, owned by the helper's own account (the
// system account; root here) and readable by everyone but writable only by that account (0755);
// its files are 0644, secrets 0600. A folder or file that another account owns is never used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace corvane::helper {

inline constexpr std::string_view kHelperDataDirText = "C:\\ProgramData\\corvane-vpn";
inline constexpr std::string_view kPidMarkerName = "corvane-vpn.pid";
inline constexpr std::string_view kStatusFileName = "corvane-vpn-status.json";
inline constexpr std::string_view kHelperLogName = "helper.log";
inline constexpr std::string_view kManagedTunnelProgramName = "ziti-edge-tunnel.exe";
inline constexpr std::uint32_t kHelperFolderMode = 0755;
inline constexpr std::uint32_t kHelperFileMode = 0644;
inline constexpr std::uint32_t kHelperSecretFileMode = 0600;

// The host path of "C:\ProgramData\corvane-vpn" (nothing is created).
std::filesystem::path helper_data_dir();

// Creates the folder with its parents when missing (a failure to create it is left to the
// writes into it) and gives it mode 0755. An existing folder must be a real folder (not a link)
// owned by this process's account; otherwise fails with "refusing to use helper folder {path}:
// {reason}" and nothing may be written there.
Status ensure_helper_data_dir();

// "C:\ProgramData\corvane-vpn\bin", creating both folders when missing (failures are ignored;
// a missing folder shows up when the path is used).
std::filesystem::path managed_bin_dir();
// The managed tunnel program "C:\ProgramData\corvane-vpn\bin\ziti-edge-tunnel.exe": the only
// tunnel program the helper ever runs.
std::filesystem::path managed_tunnel_program_path();

// The PID marker and the status file, creating the folder when missing (failures ignored).
std::filesystem::path pid_marker_path();
std::filesystem::path status_file_path();

// Replaces the target whole or leaves it unchanged: a temporary sibling with the common name of
// atomic writes (".{name}.{pid}.{uuid}.partial") is created exclusively (never through a link),
// written, flushed and moved over the target; the move is retried after 25, 50 and 100 ms on
// sharing and lock violations. The temporary file is removed on failure; one that a killed
// helper left is removed by the next write of the file. Errors: "status path has no parent", "invalid status
// file name", creating the target's folder, or the operating-system error of the failed step.
Status write_helper_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                    std::uint32_t mode = kHelperFileMode);

}  // namespace corvane::helper
