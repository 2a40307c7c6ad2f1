/*
 * Gives Windows-style folders and names a place on a Linux host. Folder lookups prefer an
 * environment variable and otherwise fall back to a place below machine_root, to which host_path
 * also maps Windows path text. ensure_machine_layout creates the main folders, and
 * apply_machine_environment_defaults stores the results in variables that are not set.
 */
#include "platform/machine.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <vector>

#include "machine_common.h"

#include "platform/environment.h"
#include "platform/file_system.h"

namespace corvane::platform {

namespace {

using std::filesystem::path;
using namespace path_text;

path join(path base, std::string_view rest) {
  for (std::string_view part : components(rest)) base /= std::string(part);
  return base;
}

// A value that is not an absolute path is ignored as if unset, so the result does not depend on
// the current folder.
path mapped_env_dir(std::string_view variable, path fallback) {
  if (auto value = get_env_non_blank(variable); value && is_absolute_path_text(*value)) {
    return host_path(*value);
  }
  return fallback;
}

std::string host_account_name() {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_name != nullptr && result->pw_name[0] != '\0') {
    // pw_name points into the local buffer; the returned string is a copy that outlives it.
    return result->pw_name;
  }
  return {};
}

}  // namespace

// Tries the override variable, then HOME if it is absolute. The last resort carries the user id,
// so accounts without a home get separate roots.
path machine_root() {
  if (auto root = get_env_non_blank(kMachineRootVariable)) return path(*root);
  if (auto home = get_env_non_blank("HOME"); home && !home->empty() && (*home)[0] == '/') {
    return path(*home) / ".corvane-machine";
  }
  return path("/var/tmp") / ("corvane-machine-" + std::to_string(::getuid()));
}

std::string current_user_name() {
  if (auto name = get_env_non_blank("USERNAME")) return *name;
  std::string account = host_account_name();
  return account.empty() ? "user" : account;
}

std::string computer_name() {
  if (auto name = get_env_non_blank("COMPUTERNAME")) return *name;
  // One byte less than the array is offered below, so the text stays terminated even if a long
  // name is cut.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "CORVANE-PC";
}

path program_data_dir() {
  return mapped_env_dir("ProgramData", machine_root() / "ProgramData");
}

path windows_dir() {
  return mapped_env_dir("SystemRoot", machine_root() / "Windows");
}

path system32_dir() {
  return windows_dir() / "System32";
}

path user_profile_dir() {
  return mapped_env_dir("USERPROFILE", machine_root() / "Users" / current_user_name());
}

path default_roaming_app_data_dir() {
  return user_profile_dir() / "AppData" / "Roaming";
}

path default_local_app_data_dir() {
  return user_profile_dir() / "AppData" / "Local";
}

path local_app_data_dir() {
  return mapped_env_dir("LOCALAPPDATA", default_local_app_data_dir());
}

path temp_dir() {
  // TMP wins over TEMP when both hold absolute paths.
  for (std::string_view variable : {"TMP", "TEMP"}) {
    if (auto value = get_env_non_blank(variable); value && is_absolute_path_text(*value)) {
      return host_path(*value);
    }
  }
  return local_app_data_dir() / "Temp";
}

Status ensure_machine_layout() {
  // Stops at the first folder that fails and names it in the error; folders made before it stay.
  for (const path& folder : {program_data_dir(), system32_dir(), default_roaming_app_data_dir(),
                             default_local_app_data_dir(), temp_dir()}) {
    if (auto status = create_dir_all(folder, 0755); !status) {
      return std::move(status).error().context("create " + folder.string());
    }
  }
  return {};
}

void apply_machine_environment_defaults() {
  auto set_default = [](std::string_view variable, const std::string& value) {
    if (!get_env(variable)) set_env(variable, value);
  };
  // Order matters: later defaults read the earlier variables.
  set_default("USERNAME", current_user_name());
  set_default("COMPUTERNAME", computer_name());
  set_default("USERPROFILE", user_profile_dir().string());
  set_default("APPDATA", default_roaming_app_data_dir().string());
  set_default("LOCALAPPDATA", default_local_app_data_dir().string());
  set_default("ProgramData", program_data_dir().string());
  set_default("SystemRoot", windows_dir().string());
  // Without TMP or TEMP this builds on LOCALAPPDATA, which is why it comes last.
  set_default("TEMP", temp_dir().string());
}

path host_path(std::string_view text) {
  if (is_unc_path_text(text)) return join(machine_root() / "UNC", strip_unc_prefix(text));
  text = strip_verbatim(text);
  if (has_drive_prefix(text)) {
    const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    // Drive C is the machine root itself. For text starting with "d:", the base is Volumes/D below
    // that root, and the text from index 2 on is joined to it.
    const path base = drive == 'C' ? machine_root() : machine_root() / "Volumes" / std::string(1, drive);
    return join(base, text.substr(2));
  }
  // A path that is already absolute on the host is kept as it is; any other text stays relative.
  if (!text.empty() && text[0] == '/') return path(std::string(text));
  return join(path(), text);
}

}  // namespace corvane::platform
