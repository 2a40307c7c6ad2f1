// Opening an address on Windows: ShellExecuteExW with the verb "open" hands it to the program
// registered for its scheme. Only absolute addresses get there (a program path or a bare name
// would be run), and a file address only when it names a folder that exists. CORVANE_BROWSER,
// when set, names the browser program instead, as on the stand-in.
#include "platform/url_opener.h"

#include <algorithm>
#include <cstdint>

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "machine_common.h"
#include "platform/environment.h"
#include "platform/machine.h"
#include "platform/os_error.h"
#include "unique_handle.h"
#include "url_opener_common.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform {
namespace {

constexpr int kNoAssociation = 1155;  // ERROR_NO_ASSOCIATION

// A folder that exists, by a drive path ("/C:/…") or a share ("//server/share/…").
bool is_local_folder(const std::string& path) {
  std::string_view text = path;
  if (text.size() >= 3 && text[0] == '/' && path_text::has_drive_prefix(text.substr(1)))
    text.remove_prefix(1);
  if (!is_absolute_path_text(text) || (text.starts_with('/') && !text.starts_with("//"))) return false;
  std::wstring native = win32::to_wide_lossy(text);
  for (wchar_t& c : native) {
    if (c == L'/') c = L'\\';
  }
  const DWORD attributes = ::GetFileAttributesW(native.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The shell may use COM (an address handler, a DDE conversation): the calling thread joins a
// single-threaded apartment for the call when it is in none.
class ComForCall {
 public:
  ComForCall()
      : joined_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComForCall() {
    if (joined_) ::CoUninitialize();
  }
  ComForCall(const ComForCall&) = delete;
  ComForCall& operator=(const ComForCall&) = delete;

 private:
  bool joined_;
};

std::string exit_text(DWORD code) {
  if (code < 0x80000000u) return "exit code: " + std::to_string(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  return std::string("exit code: ") + hex;
}

// The configured browser with the address as its only argument (an address has no white space
// or double quote, so it is one argument as it stands).
Status run_browser(const std::string& program, std::string_view url, std::chrono::milliseconds start_check) {
  if (!is_absolute_path_text(program)) return make_os_error(os_error::kInvalidParameter);
  const std::wstring file = win32::to_wide_lossy(program);
  const std::wstring parameters = win32::to_wide_lossy(url);
  SHELLEXECUTEINFOW run{};
  run.cbSize = sizeof run;
  run.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  run.lpVerb = L"open";
  run.lpFile = file.c_str();
  run.lpParameters = parameters.c_str();
  run.nShow = SW_SHOWNORMAL;
  const ComForCall com;
  if (!::ShellExecuteExW(&run)) return win32::last_win32_error();
  const win32::KernelHandle process(run.hProcess);
  if (!process) return {};  // handed to a running program
  // A browser that cannot open the address ends at once with a failure status; one still running
  // after a short look has taken it and is left to run.
  // Clamped below INFINITE: a negative or huge check never becomes an endless wait.
  const auto wait = static_cast<DWORD>(
      std::clamp<std::int64_t>(start_check.count(), 0, static_cast<std::int64_t>(INFINITE) - 1));
  if (::WaitForSingleObject(process.get(), wait) != WAIT_OBJECT_0) return {};
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return win32::last_win32_error("GetExitCodeProcess");
  if (code == 0) return {};
  return Error("the browser program " + program + " failed (" + exit_text(code) + ")");
}

// Whether a program is registered for the scheme (HKEY_CLASSES_ROOT\<scheme>, the user's and the
// machine's classes together). Without one the shell would offer to look for an app.
bool scheme_registered(std::string_view scheme) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, win32::to_wide_lossy(scheme).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return false;
  ::RegCloseKey(key);
  return true;
}

// The program registered for the address's scheme (a folder's file address: the file manager).
Status shell_open(std::string_view url) {
  std::string scheme(url.substr(0, url.find(':')));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme != "file" && !scheme_registered(scheme)) return make_os_error(kNoAssociation);
  const std::wstring file = win32::to_wide_lossy(url);
  SHELLEXECUTEINFOW run{};
  run.cbSize = sizeof run;
  run.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  run.lpVerb = L"open";
  run.lpFile = file.c_str();
  run.nShow = SW_SHOWNORMAL;
  const ComForCall com;
  if (!::ShellExecuteExW(&run)) return win32::last_win32_error();
  return {};
}

}  // namespace

Status open_url_in_default_browser(std::string_view url) {
  return open_url_in_default_browser(url, kBrowserStartCheck);
}

Status open_url_in_default_browser(std::string_view url, std::chrono::milliseconds start_check) {
  CORVANE_TRY_STATUS(check_openable_address(url, &is_local_folder));
  if (auto configured = get_env_non_blank(kBrowserVariable))
    return run_browser(*configured, url, start_check);
  return shell_open(url);
}

}  // namespace corvane::platform
