// User accounts on Windows: an account is its SID, numbered within this process as
// account_ids.h does for the pipe peers (the local system account 0, others from 1000 up).
#include "platform/user_accounts.h"

#include <windows.h>

#include <sddl.h>

#include <string>

#include "account_ids.h"
#include "platform/environment.h"
#include "platform/machine.h"
#include "unique_handle.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform {

namespace {

// It ends in a backslash because the SID text is appended to it directly to form the key path.
constexpr std::wstring_view kProfileList = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";

Error no_account(std::uint32_t uid) {
  return Error("no account for user id " + std::to_string(uid));
}

// The folder Windows keeps for the account's profile: ProfileImagePath of the profile list
// (RegGetValueW expands its variables: the value is REG_EXPAND_SZ).
Result<std::filesystem::path> system_profile_dir(PSID sid) {
  LPWSTR sid_text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &sid_text)) return win32::last_win32_error("ConvertSidToStringSidW");
  // Frees the system's text on each way out of the function; sid_text itself stays usable until
  // then.
  const win32::LocalMemory owned(sid_text);
  const std::wstring key = std::wstring(kProfileList) + sid_text;
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    // The size is in bytes and goes both ways: the buffer's room on the way in, the value's size
    // on the way out. So it is worked out anew on each pass.
    auto size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    const LSTATUS status = ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath", RRF_RT_REG_SZ,
                                          nullptr, value.data(), &size);
    if (status == ERROR_MORE_DATA) {
      // Here size is what the value needs: 600 bytes give 300 characters, plus one spare, so 301
      // for the next try.
      value.resize(size / sizeof(wchar_t) + 1);
      continue;
    }
    if (status != ERROR_SUCCESS)
      return win32::win32_error(static_cast<DWORD>(status)).context("the profile list");
    // The reported size counts the terminator, which must not end up inside the path, so trailing
    // NULs are dropped after the cut.
    value.resize(size / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return std::filesystem::path(value);
  }
}

}  // namespace

// A failed lookup is not reported as an error: the caller gets kUnknownAccountId and has to
// compare against it.
std::uint32_t current_user_id() {
  auto id = win32::current_account_id();
  return id ? *id : win32::kUnknownAccountId;
}

Result<std::string> account_name_for_user_id(std::uint32_t uid) {
  auto sid = win32::account_sid(uid);
  if (!sid) return no_account(uid);
  std::wstring name(256, L'\0');
  std::wstring domain(256, L'\0');
  for (;;) {
    // In characters, not bytes. The domain is asked for along with the name but is not part of the
    // answer.
    auto name_size = static_cast<DWORD>(name.size());
    auto domain_size = static_cast<DWORD>(domain.size());
    SID_NAME_USE use{};
    if (::LookupAccountSidW(nullptr, sid->data(), name.data(), &name_size, domain.data(), &domain_size,
                            &use)) {
      // On success the size leaves out the terminator: for "SYSTEM" it is 6, so the 256-character
      // buffer shrinks to exactly the name.
      name.resize(name_size);
      if (name.empty()) return no_account(uid);
      return win32::to_utf8_lossy(name);
    }
    // Only a short buffer is worth another pass, with the sizes the call has just written. Other
    // failures all become the same "no account" error, without the Win32 code.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return no_account(uid);
    name.resize(name_size);
    domain.resize(domain_size);
  }
}

Result<std::filesystem::path> user_profile_dir_for_user_id(std::uint32_t uid) {
  // Looked up in both cases, so an id without a name fails here even when the profile list would
  // be used below.
  CORVANE_TRY(std::string name, account_name_for_user_id(uid));
  // With a machine root configured, the folder is composed from the account's name and the
  // registry is not consulted; nothing checks that the folder exists.
  if (get_env_non_blank(kMachineRootVariable)) {
    return machine_root() / L"Users" / win32::to_wide_lossy(name);
  }
  auto sid = win32::account_sid(uid);
  if (!sid) return no_account(uid);
  auto profile = system_profile_dir(sid->data());
  if (!profile) return std::move(profile).error().context("the profile of user id " + std::to_string(uid));
  return profile;
}

// READ_CONTROL is the right needed to read the owner, and FILE_FLAG_BACKUP_SEMANTICS is what lets
// CreateFileW open a folder as well as a file.
Result<std::uint32_t> path_owner_id(const std::filesystem::path& path) {
  // The entry itself: a link or junction is opened as what it is, never followed.
  const win32::KernelHandle entry(::CreateFileW(
      path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!entry) return win32::last_win32_error();
  return win32::handle_owner_account_id(entry.get());
}

}  // namespace corvane::platform
