// The machine: its folders, its user and Windows path texts.
//
// On the stand-ins one folder, the machine root, stands for the system drive C: of a simulated
// Windows machine. All processes of one simulated machine share it through the environment
// variable CORVANE_MACHINE_ROOT; when it is unset the root is "$HOME/.corvane-machine" (or
// "/var/tmp/corvane-machine-<uid>" without a home folder). The root holds:
//
//   ProgramData/                            C:\ProgramData
//   Users/<name>/                           C:\Users\<name>  (USERPROFILE)
//   Users/<name>/AppData/Roaming/           APPDATA
//   Users/<name>/AppData/Local/             LOCALAPPDATA
//   Users/<name>/AppData/Local/Temp/        TEMP
//   Windows/System32/                       C:\Windows\System32
//
// Product code keeps Windows path rules: environment variables keep their Windows names
// (APPDATA, LOCALAPPDATA, ProgramData, SystemRoot, USERPROFILE, USERNAME, COMPUTERNAME) and
// Windows path texts are turned into host paths with host_path(), whose rule is:
//
//   "C:\a\b", "c:/a/b"          -> <root>/a/b            (drive C is the machine root)
//   "D:\a"                      -> <root>/Volumes/D/a    (other drive letters)
//   "\\?\C:\a"                  -> <root>/a              (verbatim prefix removed)
//   "\\server\share\a",
//   "\\?\UNC\server\share\a"    -> <root>/UNC/server/share/a
//   "/already/a/host/path"      -> unchanged
//   "relative\path"             -> "relative/path"
//
// Backslashes and slashes both separate components; "." and ".." components are kept as
// they are (the host resolves them inside the root only if the text stays inside it).
//
// On Windows the machine is the real one while CORVANE_MACHINE_ROOT is unset: the root is the
// system drive, the folders are the system's known folders, and host_path() gives every text
// back as the path it is. With the variable set (tests, a simulated machine on Windows), the
// machine-wide folders of drive C (ProgramData, Windows, Program Files, Program Files (x86)) lie
// in the root as above, the user's folders default to the root's layout, and every other text
// (other folders of C:, other drives, shares, paths inside the root) stays the real path it
// names. Variables win over the defaults on both systems. docs/platform.md has the details.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::platform {

inline constexpr std::string_view kMachineRootVariable = "CORVANE_MACHINE_ROOT";

// The machine root (see above; on a real Windows machine the root folder of the system drive).
// Never fails; the folder may not exist yet.
std::filesystem::path machine_root();

// Creates the machine layout for the current user (idempotent): ProgramData, System32 and the
// user's profile folders.
Status ensure_machine_layout();

// The current user's name: USERNAME, else the host account name, else "user".
std::string current_user_name();
// The computer name: COMPUTERNAME, else the host name, else "CORVANE-PC".
std::string computer_name();

// C:\ProgramData: the ProgramData variable when set (mapped with host_path), else
// <root>/ProgramData (a real Windows machine: the known folder ProgramData).
std::filesystem::path program_data_dir();
// C:\Windows: SystemRoot when set (mapped), else <root>/Windows (real Windows: the system's).
std::filesystem::path windows_dir();
// C:\Windows\System32: windows_dir()/System32.
std::filesystem::path system32_dir();
// The user's profile: USERPROFILE when set (mapped), else <root>/Users/<name> (real Windows: the
// known folder Profile).
std::filesystem::path user_profile_dir();
// The defaults that APPDATA and LOCALAPPDATA have on the simulated machine (used when the
// variables are not set): <profile>/AppData/Roaming and <profile>/AppData/Local (real Windows:
// the known folders RoamingAppData and LocalAppData).
std::filesystem::path default_roaming_app_data_dir();
std::filesystem::path default_local_app_data_dir();
// The user's local application data: LOCALAPPDATA when set (mapped), else its default above.
std::filesystem::path local_app_data_dir();
// The user's temporary folder: TMP, TEMP (mapped), else <LOCALAPPDATA or its default>/Temp (real
// Windows: GetTempPathW).
std::filesystem::path temp_dir();

// Sets the machine's variables that are not set yet (APPDATA, LOCALAPPDATA, USERPROFILE,
// USERNAME, COMPUTERNAME, ProgramData, SystemRoot, TEMP), so children see the same machine.
// On Windows an unset SystemRoot gets the system's own folder, never a simulated one (system
// components expand it).
// Call it at the start of main, before other threads exist.
void apply_machine_environment_defaults();

// True for a Windows absolute path text ("C:\...", "C:/...", "\\server\share...", "\\?\...")
// or a host absolute path ("/...").
bool is_absolute_path_text(std::string_view text);
// True when the text is a UNC path ("\\server\share..." or "\\?\UNC\server\share..." with
// either separator).
bool is_unc_path_text(std::string_view text);

// The host path for a Windows path text (rules above).
std::filesystem::path host_path(std::string_view windows_path);

}  // namespace corvane::platform
