/*
 * Gives Windows accounts small numbers in place of their SIDs, which vary in length. A SID met for
 * the first time is appended to a process-wide table, and its id follows from its position; a
 * later lookup of an equal SID finds the same id, and account_sid turns an id back into a SID. The
 * local system account has a fixed id and stays out of the table. The other ids depend on the
 * order in which accounts turn up, so they must not be stored or passed to another process.
 */
#include "account_ids.h"

#include <aclapi.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <mutex>
#include <string>

#include "platform/os_error.h"
#include "unique_handle.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform::win32 {

namespace {

constexpr std::uint32_t kFirstAccountId = 1000;

// Entries are appended and not removed or reordered, or ids already handed out would change their
// meaning. The mutex must be held to read or write sids.
struct AccountTable {
  std::mutex mutex;
  std::vector<std::vector<unsigned char>> sids;  // id = kFirstAccountId + index
};

AccountTable& table() {
  static AccountTable* instance = new AccountTable();  // never destroyed: used until exit
  return *instance;
}

// Copies the SID out of a buffer that the callers free when they return. The SID must be valid,
// since GetLengthSid has no defined result otherwise.
std::vector<unsigned char> sid_bytes(PSID sid) {
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

Result<std::vector<unsigned char>> token_user_sid(HANDLE token) {
  // The first call has no buffer and is expected to fail; it only reports the size. The SID lies
  // behind the TOKEN_USER in the same buffer, so the size of the structure alone would not do.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return last_win32_error("GetTokenInformation");
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    return last_win32_error("GetTokenInformation");
  }
  return sid_bytes(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

Result<std::uint32_t> token_account_id(HANDLE token) {
  CORVANE_TRY(std::vector<unsigned char> sid, token_user_sid(token));
  return account_id_of_sid(sid.data());
}

// Memory from the session calls must go back through WTSFreeMemory and not through another
// allocator.
struct WtsMemoryTraits {
  using Handle = void*;
  static Handle empty() noexcept { return nullptr; }
  static bool valid(Handle h) noexcept { return h != nullptr; }
  static void close(Handle h) noexcept { ::WTSFreeMemory(h); }
};

}  // namespace

std::uint32_t account_id_of_sid(PSID sid) {
  if (sid == nullptr || !::IsValidSid(sid)) return kUnknownAccountId;
  if (::IsWellKnownSid(sid, WinLocalSystemSid)) return kSystemAccountId;
  const DWORD length = ::GetLengthSid(sid);
  const auto* bytes = static_cast<const unsigned char*>(sid);
  AccountTable& accounts = table();
  // Held over both search and append; otherwise two threads with the same new SID could each add
  // it, and one account would have two ids.
  std::lock_guard lock(accounts.mutex);
  for (std::size_t i = 0; i < accounts.sids.size(); ++i) {
    if (::EqualSid(sid, accounts.sids[i].data())) return kFirstAccountId + static_cast<std::uint32_t>(i);
  }
  accounts.sids.emplace_back(bytes, bytes + length);
  // The first account gets 1000, the second 1001.
  return kFirstAccountId + static_cast<std::uint32_t>(accounts.sids.size() - 1);
}

Result<std::uint32_t> handle_owner_account_id(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                         nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return win32_error(status);
  // The owner points into the descriptor, so this must live until the id is worked out.
  const LocalMemory owned(descriptor);
  // What an elevated administrator creates often belongs to the Administrators group, which is not
  // a user; it counts as the system account here.
  if (owner != nullptr && ::IsValidSid(owner) && ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
    return kSystemAccountId;
  }
  return account_id_of_sid(owner);
}

std::optional<std::vector<unsigned char>> account_sid(std::uint32_t id) {
  if (id == kSystemAccountId) {
    std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, sid.data(), &size)) return std::nullopt;
    sid.resize(size);
    return sid;
  }
  AccountTable& accounts = table();
  std::lock_guard lock(accounts.mutex);
  // The lower bound comes first, as the unsigned difference would wrap for a smaller id. With two
  // entries, 1001 is the last id found.
  if (id < kFirstAccountId || id - kFirstAccountId >= accounts.sids.size()) return std::nullopt;
  // Returned as a copy, since a later append may move the table's storage.
  return accounts.sids[id - kFirstAccountId];
}

Result<std::uint32_t> process_account_id(DWORD pid) {
  const KernelHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return last_win32_error("OpenProcess");
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return last_win32_error("OpenProcessToken");
  const KernelHandle owned(token);
  return token_account_id(token);
}

Result<std::vector<unsigned char>> process_user_sid(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return last_win32_error("OpenProcessToken");
  const KernelHandle owned(token);
  return token_user_sid(token);
}

// Needs no handle to the process, unlike process_user_sid, so it does not depend on the right to
// open it.
Result<std::vector<unsigned char>> process_user_sid_from_session_table(DWORD pid) {
  WTS_PROCESS_INFOW* processes = nullptr;
  DWORD count = 0;
  if (!::WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &processes, &count)) {
    return last_win32_error("WTSEnumerateProcessesW");
  }
  const UniqueHandle<WtsMemoryTraits> owned(processes);
  for (DWORD i = 0; i < count; ++i) {
    if (processes[i].ProcessId != pid) continue;
    // Leaves the loop for the error below, as no other entry has this process id.
    if (processes[i].pUserSid == nullptr || !::IsValidSid(processes[i].pUserSid)) break;
    return sid_bytes(processes[i].pUserSid);
  }
  return Error("process " + std::to_string(pid) + " has no user in the session table",
               os_error::kInvalidParameter);
}

// Gives the name with the SID text in parentheses, or the SID text alone when no name is found, so
// the result is never empty on a failed lookup.
std::string account_text_of_sid(PSID sid) {
  std::string sid_text = "an invalid SID";
  wchar_t* text = nullptr;
  if (::ConvertSidToStringSidW(sid, &text)) {
    const LocalMemory owned(text);
    sid_text = to_utf8_lossy(text);
  }
  std::wstring name(256, L'\0');
  std::wstring domain(256, L'\0');
  // A second attempt is made only when 256 characters were too few; the failed call has then
  // stored the sizes needed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto name_size = static_cast<DWORD>(name.size());
    auto domain_size = static_cast<DWORD>(domain.size());
    SID_NAME_USE use{};
    if (::LookupAccountSidW(nullptr, sid, name.data(), &name_size, domain.data(), &domain_size, &use)) {
      // On success the sizes leave out the NUL, so this trims the buffers; after a failure they
      // include it, and the resize below makes room.
      name.resize(name_size);
      domain.resize(domain_size);
      if (name.empty()) break;
      const std::wstring full = domain.empty() ? name : domain + L"\\" + name;
      return to_utf8_lossy(full) + " (" + sid_text + ")";
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    name.resize(name_size);
    domain.resize(domain_size);
  }
  return sid_text;
}

Result<std::uint32_t> current_account_id() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return last_win32_error("OpenProcessToken");
  // The token needs closing, while the pseudo handle from GetCurrentProcess does not.
  const KernelHandle owned(token);
  return token_account_id(token);
}

}  // namespace corvane::platform::win32
