// The machine on Windows. Without CORVANE_MACHINE_ROOT it is the real one: the system drive is
// the root, the folders are the system's known folders and Windows path texts are real paths.
// With it, a simulated machine as on the stand-ins: the machine-wide folders of drive C
// (ProgramData, Windows, Program Files, Program Files (x86)) lie in the root, the user's folders
// default to the root's Users folder, and every other path stays a real one (docs/platform.md).
#include "platform/machine.h"

#include <initguid.h>  // the FOLDERID_ values are defined here, not taken from a library

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <array>
#include <string>
#include <vector>

#include "machine_common.h"
#include "path_roots.h"
#include "platform/environment.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform {

namespace {

using std::filesystem::path;
using namespace path_text;

// The drive-C folders that belong to the machine rather than to a user.
constexpr std::array<std::wstring_view, 4> kMachineFolders = {L"ProgramData", L"Windows", L"Program Files",
                                                              L"Program Files (x86)"};

path path_of(std::string_view text) {
  return path(win32::to_wide_lossy(text));
}

std::string text_of(const path& folder) {
  return win32::to_utf8_lossy(folder.native());
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

std::vector<std::wstring> wide_components(std::string_view text) {
  std::vector<std::wstring> parts;
  for (std::string_view part : components(text)) parts.push_back(win32::to_wide_lossy(part));
  return parts;
}

path join(path base, const std::vector<std::wstring>& parts, std::size_t from) {
  for (std::size_t i = from; i < parts.size(); ++i) base /= parts[i];
  return base;
}

bool simulated() {
  return get_env_non_blank(kMachineRootVariable).has_value();
}

// True when `text` names the root itself or a path inside it (compared by component, ignoring
// case as the file system does).
bool inside_root(std::string_view text) {
  const std::vector<std::wstring> root = wide_components(strip_verbatim(text_of(machine_root())));
  const std::vector<std::wstring> parts = wide_components(strip_verbatim(text));
  if (root.empty() || parts.size() < root.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (!same_name(root[i], parts[i])) return false;
  }
  return true;
}

path known_folder(REFKNOWNFOLDERID id, const path& fallback) {
  PWSTR found = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &found);
  path folder = SUCCEEDED(result) && found != nullptr ? path(found) : fallback;
  ::CoTaskMemFree(found);
  return folder;
}

// The system's Windows folder (the real one, also on a simulated machine).
path system_windows_dir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const UINT length = ::GetSystemWindowsDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0) return path(L"C:\\Windows");
    if (length < buffer.size()) {
      buffer.resize(length);
      return path(buffer);
    }
    buffer.resize(length);
  }
}

path mapped_env_dir(std::string_view variable, const path& fallback) {
  if (auto value = get_env_non_blank(variable); value && is_absolute_path_text(*value)) {
    return host_path(*value);
  }
  return fallback;
}

std::string system_user_name() {
  std::wstring name(257, L'\0');  // UNLEN + 1
  auto size = static_cast<DWORD>(name.size());
  if (!::GetUserNameW(name.data(), &size) || size <= 1) return {};
  name.resize(size - 1);
  return win32::to_utf8_lossy(name);
}

std::string system_computer_name() {
  std::wstring name(MAX_COMPUTERNAME_LENGTH + 1, L'\0');
  auto size = static_cast<DWORD>(name.size());
  if (!::GetComputerNameW(name.data(), &size) || size == 0) return {};
  name.resize(size);
  return win32::to_utf8_lossy(name);
}

// Every missing folder of `folder` below its root (a drive's or a share's), parents first.
Status create_folders(const path& folder) {
  const std::wstring& text = folder.native();
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  for (std::size_t end = win32::root_length(text); end < text.size(); ++end) {
    if (separator(text[end]) || !(end + 1 == text.size() || separator(text[end + 1]))) continue;
    const std::wstring at = text.substr(0, end + 1);
    if (::CreateDirectoryW(at.c_str(), nullptr)) continue;
    const DWORD error = ::GetLastError();
    // A folder that exists already is fine.
    const DWORD attributes = ::GetFileAttributesW(at.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    return win32::win32_error(error);
  }
  return {};
}

}  // namespace

path machine_root() {
  if (auto root = get_env_non_blank(kMachineRootVariable)) return path_of(*root);
  return system_windows_dir().root_path();
}

std::string current_user_name() {
  if (auto name = get_env_non_blank("USERNAME")) return *name;
  std::string account = system_user_name();
  return account.empty() ? "user" : account;
}

std::string computer_name() {
  if (auto name = get_env_non_blank("COMPUTERNAME")) return *name;
  std::string name = system_computer_name();
  return name.empty() ? "CORVANE-PC" : name;
}

path program_data_dir() {
  const path layout = machine_root() / L"ProgramData";
  return mapped_env_dir("ProgramData", simulated() ? layout : known_folder(FOLDERID_ProgramData, layout));
}

path windows_dir() {
  return mapped_env_dir("SystemRoot", simulated() ? machine_root() / L"Windows" : system_windows_dir());
}

path system32_dir() {
  return windows_dir() / L"System32";
}

path user_profile_dir() {
  const path layout = machine_root() / L"Users" / win32::to_wide_lossy(current_user_name());
  return mapped_env_dir("USERPROFILE", simulated() ? layout : known_folder(FOLDERID_Profile, layout));
}

path default_roaming_app_data_dir() {
  const path layout = user_profile_dir() / L"AppData" / L"Roaming";
  return simulated() ? layout : known_folder(FOLDERID_RoamingAppData, layout);
}

path default_local_app_data_dir() {
  const path layout = user_profile_dir() / L"AppData" / L"Local";
  return simulated() ? layout : known_folder(FOLDERID_LocalAppData, layout);
}

path local_app_data_dir() {
  return mapped_env_dir("LOCALAPPDATA", default_local_app_data_dir());
}

path temp_dir() {
  for (std::string_view variable : {"TMP", "TEMP"}) {
    if (auto value = get_env_non_blank(variable); value && is_absolute_path_text(*value)) {
      return host_path(*value);
    }
  }
  if (!simulated()) {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    const DWORD length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length > 0 && length < buffer.size()) {
      buffer.resize(length);
      return path(buffer).parent_path();  // without the trailing separator
    }
  }
  return local_app_data_dir() / L"Temp";
}

Status ensure_machine_layout() {
  for (const path& folder : {program_data_dir(), system32_dir(), default_roaming_app_data_dir(),
                             default_local_app_data_dir(), temp_dir()}) {
    if (auto status = create_folders(folder); !status) {
      return std::move(status).error().context("create " + text_of(folder));
    }
  }
  return {};
}

void apply_machine_environment_defaults() {
  auto set_default = [](std::string_view variable, const path& value) {
    if (!get_env(variable)) set_env(variable, text_of(value));
  };
  if (!get_env("USERNAME")) set_env("USERNAME", current_user_name());
  if (!get_env("COMPUTERNAME")) set_env("COMPUTERNAME", computer_name());
  set_default("USERPROFILE", user_profile_dir());
  set_default("APPDATA", default_roaming_app_data_dir());
  set_default("LOCALAPPDATA", default_local_app_data_dir());
  set_default("ProgramData", program_data_dir());
  // System components expand SystemRoot (Winsock finds its providers through it), so it names the
  // system's own folder in every process; a simulated machine's Windows folder follows from it,
  // since C:\Windows lies in the root.
  set_default("SystemRoot", system_windows_dir());
  set_default("TEMP", temp_dir());
}

path host_path(std::string_view text) {
  if (!simulated() || inside_root(text)) return path_of(text);
  const std::string_view rest = strip_verbatim(text);
  if (is_unc_path_text(text) || !has_drive_prefix(rest) || (rest[0] != 'C' && rest[0] != 'c') ||
      rest.size() < 3 || !is_separator(rest[2])) {
    return path_of(text);
  }
  const std::vector<std::wstring> parts = wide_components(rest.substr(2));
  for (std::wstring_view folder : kMachineFolders) {
    if (!parts.empty() && same_name(parts[0], folder)) return join(machine_root() / folder, parts, 1);
  }
  return path_of(text);
}

}  // namespace corvane::platform
