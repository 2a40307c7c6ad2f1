// Running the client's own update package: the package is written to a fresh folder of the
// user's temporary folder and started elevated (ShellExecuteExW with the verb "runas", which
// shows the consent prompt), an MSI package through the system's msiexec, an installer program
// by itself, each with the switches of the installer mode; the run is waited for within a bound
// and the package removed afterwards.
#include "platform/package_installer.h"

#include <windows.h>

#include <shellapi.h>

#include <string>

#include "base/random.h"
#include "package_installer_common.h"
#include "platform/os_error.h"
#include "unique_handle.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform {
namespace {

// An installer may run for a while, but never unbounded.
constexpr DWORD kInstallerRunLimitMs = 15 * 60 * 1000;
// Exit codes of Windows Installer that count as success: done, and done but needs a restart.
constexpr DWORD kInstalled = 0;
constexpr DWORD kInstalledRestartRequired = 3010;
constexpr DWORD kInstallCancelledByUser = 1602;

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(suffix[i])) return false;
  }
  return true;
}

// The switch of each installer mode (Windows Installer's own: progress only, a basic interface
// that asks nothing, nothing shown).
std::wstring mode_switch(std::string_view mode) {
  if (mode == "passive") return L"/passive";
  if (mode == "basicUi") return L"/qb";
  return L"/quiet";
}

std::wstring system_folder() {
  wchar_t folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(folder, length)
                                         : std::wstring(L"C:\\Windows\\System32");
}

std::filesystem::path temporary_folder() {
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
  return length > 0 && length <= MAX_PATH ? std::filesystem::path(std::wstring(folder, length))
                                          : std::filesystem::path(L"C:\\Windows\\Temp");
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  win32::KernelHandle file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return win32::last_win32_error();
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) return win32::last_win32_error();
    if (written == 0) return Error("failed to write whole buffer");
    bytes.remove_prefix(written);
  }
  if (!::FlushFileBuffers(file.get())) return win32::last_win32_error();
  return {};
}

// Opens the written package so that nobody can change, replace or remove it until the installer
// has run (others may only read it), and checks that it holds the verified bytes: what runs
// elevated is what was verified.
Result<win32::KernelHandle> lock_package(const std::filesystem::path& path, std::string_view bytes) {
  win32::KernelHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return win32::last_win32_error();
  std::string read_back(bytes.size(), '\0');
  std::size_t at = 0;
  while (at < read_back.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(read_back.size() - at, 1u << 20));
    DWORD read = 0;
    if (!::ReadFile(file.get(), read_back.data() + at, chunk, &read, nullptr))
      return win32::last_win32_error();
    if (read == 0) break;
    at += read;
  }
  char extra = 0;
  DWORD more = 0;
  const bool longer = ::ReadFile(file.get(), &extra, 1, &more, nullptr) && more != 0;
  if (at != bytes.size() || longer || read_back != bytes)
    return Error("the package changed after it was written");
  return file;
}

// The package's own folder: fresh, so that nothing else lies or waits in it.
Result<std::filesystem::path> make_package_folder() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::filesystem::path folder = package_installer_dir() / ("update-" + random_hex(8));
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return win32::last_win32_error();
  }
  return make_os_error(os_error::kAlreadyExists);
}

Result<DWORD> run_elevated(const std::wstring& program, const std::wstring& parameters) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = program.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) {
    if (::GetLastError() == ERROR_CANCELLED) return Error("the installation was not allowed to run");
    return win32::last_win32_error("cannot start the installer");
  }
  if (info.hProcess == nullptr) return Error("cannot start the installer: no process was started");
  const win32::KernelHandle process(info.hProcess);
  const DWORD waited = ::WaitForSingleObject(process.get(), kInstallerRunLimitMs);
  if (waited == WAIT_TIMEOUT) {
    return Error("the installer did not finish within " + std::to_string(kInstallerRunLimitMs / 60000) +
                 " minutes");
  }
  if (waited != WAIT_OBJECT_0) return win32::last_win32_error("cannot wait for the installer");
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code))
    return win32::last_win32_error("cannot read the installer's result");
  return code;
}

}  // namespace

std::filesystem::path package_installer_dir() {
  return temporary_folder() / "corvane-update-packages";
}

Status run_package_installer(std::string_view file_name, std::string_view bytes, std::string_view mode) {
  CORVANE_TRY_STATUS(check_installer_request(file_name, mode));
  const bool msi = ends_with_ignoring_case(file_name, ".msi");
  if (!msi && !ends_with_ignoring_case(file_name, ".exe"))
    return Error("the installer package is neither .msi nor .exe");

  if (!::CreateDirectoryW(package_installer_dir().c_str(), nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return win32::last_win32_error("cannot prepare the installer folder");
  }
  auto folder = make_package_folder();
  if (!folder) return folder.error().context("cannot prepare the installer folder");
  const std::filesystem::path package = *folder / std::string(file_name);
  const auto remove_package = [&] {
    ::DeleteFileW(package.c_str());
    ::RemoveDirectoryW(folder->c_str());
  };
  if (Status written = write_new_file(package, bytes); !written) {
    remove_package();
    return written.error().context("cannot hand the package to the installer");
  }
  auto locked = lock_package(package, bytes);
  if (!locked) {
    remove_package();
    return locked.error().context("cannot hand the package to the installer");
  }

  const std::wstring quoted_package = L"\"" + package.native() + L"\"";
  Result<DWORD> code = msi ? run_elevated(system_folder() + L"\\msiexec.exe",
                                          L"/i " + quoted_package + L" " + mode_switch(mode) + L" /norestart")
                           : run_elevated(package.native(), mode == "basicUi" ? L"" : mode_switch(mode));
  locked->reset();
  remove_package();
  if (!code) return std::move(code).error();
  if (*code == kInstalled || *code == kInstalledRestartRequired) return ok_status();
  if (*code == kInstallCancelledByUser) return Error("the installation was cancelled");
  return Error("the installer ended with exit code " + std::to_string(*code));
}

}  // namespace corvane::platform
