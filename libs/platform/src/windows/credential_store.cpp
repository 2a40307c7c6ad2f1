// Generic credentials of the current user: CredWriteW / CredReadW / CredDeleteW with
// CRED_TYPE_GENERIC and CRED_PERSIST_LOCAL_MACHINE. The size limits are checked here: not every
// credential manager refuses what exceeds them. The system's store is one per user, so a simulated
// machine (CORVANE_PIPE_NAMESPACE) keeps its credentials apart by the prefix of its kernel objects.
#include "platform/credential_store.h"

#include <windows.h>

#include <wincred.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "file_faults_check.h"
#include "object_names.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform {

namespace {

// The fault table's text for a credential: where Windows keeps the user's credential files.
std::string fault_text(std::string_view target_name) {
  return "AppData\\Roaming\\Microsoft\\Credentials\\" + std::string(target_name);
}

// The name given to the system: the limit applies to the caller's name, the namespace's prefix
// comes on top of it.
Result<std::wstring> target_of(std::string_view target_name) {
  if (target_name.empty()) return make_os_error(os_error::kInvalidParameter);
  auto wide = win32::to_wide(target_name);
  if (!wide || wide->size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH || wide->find(L'\0') != std::wstring::npos)
    return make_os_error(os_error::kInvalidParameter);
  return win32::namespaced_object_name(*wide);
}

}  // namespace

Status write_generic_credential(const GenericCredential& credential) {
  CORVANE_TRY(std::wstring target, target_of(credential.target_name));
  if (credential.secret.size() > kMaxCredentialSecretBytes) return make_os_error(os_error::kInvalidParameter);
  auto user = win32::to_wide(credential.user_name);
  if (!user || user->size() > CRED_MAX_USERNAME_LENGTH || user->find(L'\0') != std::wstring::npos)
    return make_os_error(os_error::kInvalidParameter);
  const std::string text = fault_text(credential.target_name);
  if (auto e = detail::injected_file_fault(FileOp::open, text)) return *e;
  if (auto e = detail::injected_file_fault(FileOp::rename, text)) return *e;
  CREDENTIALW record{};
  record.Type = CRED_TYPE_GENERIC;
  record.TargetName = target.data();
  record.UserName = user->data();
  record.CredentialBlobSize = static_cast<DWORD>(credential.secret.size());
  record.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(credential.secret.data()));
  record.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!::CredWriteW(&record, 0)) return win32::last_win32_error();
  return {};
}

Result<GenericCredential> read_generic_credential(std::string_view target_name) {
  CORVANE_TRY(const std::wstring target, target_of(target_name));
  if (auto e = detail::injected_file_fault(FileOp::open, fault_text(target_name))) return *e;
  PCREDENTIALW found = nullptr;
  if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found)) return win32::last_win32_error();
  struct Free {
    void operator()(CREDENTIALW* credential) const {
      if (credential->CredentialBlob != nullptr)
        ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
      ::CredFree(credential);
    }
  };
  const std::unique_ptr<CREDENTIALW, Free> owned(found);
  GenericCredential credential;
  // The stored name without the namespace's prefix, in the case it was stored in.
  const std::wstring_view stored = found->TargetName != nullptr ? found->TargetName : L"";
  const std::size_t prefix = win32::namespaced_object_name(L"").size();
  credential.target_name = win32::to_utf8_lossy(stored.substr(std::min(prefix, stored.size())));
  credential.user_name = win32::to_utf8_lossy(found->UserName != nullptr ? found->UserName : L"");
  if (found->CredentialBlob != nullptr)
    credential.secret.assign(reinterpret_cast<const char*>(found->CredentialBlob), found->CredentialBlobSize);
  return credential;
}

Status delete_generic_credential(std::string_view target_name) {
  CORVANE_TRY(const std::wstring target, target_of(target_name));
  if (auto e = detail::injected_file_fault(FileOp::remove, fault_text(target_name))) return *e;
  if (!::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return win32::last_win32_error();
  return {};
}

}  // namespace corvane::platform
