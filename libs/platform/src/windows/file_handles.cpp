/*
 * Opens paths as handles and translates between Windows access lists and mode bits in the Unix
 * manner. open_path takes its names from win32_path; handle_metadata and apply_mode first ask
 * handle_kind what they were given. Modes travel both ways: dacl_sddl writes one as an access
 * list, for apply_mode and PrivateSecurity, and mode_of_security reads a list back, leaving out
 * the accounts that privileged accepts. The translation is coarse, since group and others are
 * granted and reported together.
 */
#include "file_handles.h"

#include <aclapi.h>
#include <sddl.h>

#include "account_ids.h"
#include "platform/os_error.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform::win32 {

namespace {

bool starts_with(std::wstring_view text, std::wstring_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// ConvertSidToStringSidW as a wide string.
Result<std::wstring> sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return last_win32_error("ConvertSidToStringSidW");
  const LocalMemory owned(text);
  return std::wstring(text);
}

// The result owns the descriptor's memory, so a DACL pointer taken from it is valid only while the
// result lives.
Result<LocalMemory> descriptor_from_sddl(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    return last_win32_error("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  }
  return LocalMemory(descriptor);
}

// The DACL text of `mode` for a file or folder owned by `owner` (an SDDL SID text).
std::wstring dacl_sddl(std::uint32_t mode, const std::wstring& owner, bool folder) {
  // OICI passes the entry on to files and folders created inside; a file has nothing to pass on.
  const std::wstring inherit = folder ? L"OICI" : L"";
  std::wstring sddl = is_private_mode(mode) ? L"D:P" : L"D:";
  sddl += L"(A;" + inherit + L";FA;;;SY)";
  // S-1-5-18 is the local system account, which the entry above already covers.
  if (owner != L"S-1-5-18") sddl += L"(A;" + inherit + L";FA;;;" + owner + L")";
  // One bit of either group or others is enough: 0640 grants the Users group FRFX, and 0620 grants
  // FRFWFXSD, so write access brings read access with it.
  const bool others_read = (mode & 044) != 0;
  const bool others_write = (mode & 022) != 0;
  if (others_write) {
    sddl += L"(A;" + inherit + L";FRFWFXSD;;;BU)";
  } else if (others_read) {
    sddl += L"(A;" + inherit + L";FRFX;;;BU)";
  }
  return sddl;
}

// Accounts that may read a private file: its owner, the local system account and the
// Administrators group (as root may on the stand-in).
bool privileged(PSID sid, PSID owner) {
  if (owner != nullptr && ::EqualSid(sid, owner)) return true;
  // Owner Rights and Creator Owner are placeholders for the owner, so entries naming them give
  // nothing to other accounts.
  return ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid) || ::IsWellKnownSid(sid, WinCreatorOwnerSid);
}

}  // namespace

Result<std::wstring> win32_path(const Path& path) {
  const std::wstring& text = path.native();
  if (text.empty()) return make_os_error(os_error::kPathNotFound);
  if (text.find(L'\0') != std::wstring::npos) return make_os_error(os_error::kInvalidName);
  // Paths already in the extended or device form must not be prefixed a second time.
  if (starts_with(text, L"\\\\?\\") || starts_with(text, L"\\\\.\\")) return text;
  DWORD size = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
  std::wstring full;
  for (;;) {
    if (size == 0) return last_win32_error();
    full.resize(size);
    const DWORD written = ::GetFullPathNameW(text.c_str(), size, full.data(), nullptr);
    if (written == 0) return last_win32_error();
    // On success the count leaves out the terminator and is below size; otherwise it is the size
    // needed. That can grow between the calls if the current folder changes, hence the loop.
    if (written < size) {
      full.resize(written);
      break;
    }
    size = written;
  }
  // The two leading backslashes are replaced, not kept: \\server\share\a becomes
  // \\?\UNC\server\share\a, while C:\a becomes \\?\C:\a. The prefix lifts the MAX_PATH limit.
  if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string fault_text(const Path& path) {
  return to_utf8_lossy(path.native());
}

bool is_link(DWORD attributes, DWORD reparse_tag) {
  // Symbolic links and junctions have name surrogate tags. Other reparse points, such as those of
  // deduplicated files, do not and count as ordinary files or folders.
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
}

Result<KernelHandle> open_path(const Path& path, DWORD access, DWORD disposition, DWORD flags,
                               SECURITY_ATTRIBUTES* security) {
  CORVANE_TRY(const std::wstring name, win32_path(path));
  // CreateFileW opens folders only with FILE_FLAG_BACKUP_SEMANTICS, so it is added whatever the
  // caller passes.
  KernelHandle handle(::CreateFileW(name.c_str(), access, kShareAll, security, disposition,
                                    flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return last_win32_error();
  return handle;
}

Result<HandleKind> handle_kind(HANDLE handle) {
  HandleKind kind;
  ::SetLastError(NO_ERROR);
  const DWORD type = ::GetFileType(handle);
  if (type != FILE_TYPE_DISK) {
    // FILE_TYPE_UNKNOWN can be a valid answer as well as a failure; only the last error, cleared
    // before the call, tells them apart.
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return last_win32_error("GetFileType");
    kind.disk_file = false;
    return kind;
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
    return last_win32_error("GetFileInformationByHandleEx");
  kind.attributes = tag.FileAttributes;
  kind.reparse_tag = tag.ReparseTag;
  return kind;
}

std::chrono::system_clock::time_point from_file_time(std::uint64_t ticks) {
  constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ull;  // 1970-01-01 in 100 ns since 1601
  // The subtraction is signed so that times before 1970 come out negative. For example,
  // 116444736010000000 ticks leave 10000000, one second after the epoch.
  const auto since_epoch = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(
      static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kUnixEpochTicks));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

Result<FileMetadata> handle_metadata(HANDLE handle) {
  CORVANE_TRY(const HandleKind kind, handle_kind(handle));
  FileMetadata metadata;
  if (!kind.disk_file) return metadata;  // a pipe or device: type other, nothing else to tell
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
    return last_win32_error("GetFileInformationByHandleEx");
  }
  // A junction or a symbolic link to a folder carries the directory attribute too, so the link
  // test comes first.
  if (kind.link()) {
    metadata.type = FileType::symlink;
  } else if (kind.directory()) {
    metadata.type = FileType::directory;
  } else {
    metadata.type = FileType::regular;
  }
  metadata.size = kind.directory() ? 0 : static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  metadata.modified = from_file_time(static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart));
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &descriptor) == ERROR_SUCCESS) {
    // owner and dacl point into the descriptor, which therefore has to outlive both calls below.
    const LocalMemory owned(descriptor);
    metadata.owner_id = account_id_of_sid(owner);
    metadata.mode = mode_of_security(owner, dacl, kind.directory(), kind.attributes);
  } else {
    // A handle without READ_CONTROL (someone else's file): the owner is unknown.
    metadata.owner_id = kUnknownAccountId;
    // Two null pointers yield the owner's bits alone: 0600 for a writable file, 0400 for a
    // read-only one.
    metadata.mode = mode_of_security(nullptr, nullptr, kind.directory(), kind.attributes) & 0700;
  }
  return metadata;
}

Result<PrivateSecurity> PrivateSecurity::for_current_user(bool folder) {
  CORVANE_TRY(const std::uint32_t account, current_account_id());
  const auto sid = account_sid(account);
  if (!sid) return Error("the current account has no SID");
  CORVANE_TRY(const std::wstring user, sid_text(const_cast<unsigned char*>(sid->data())));
  PrivateSecurity security;
  CORVANE_TRY(security.descriptor_, descriptor_from_sddl(L"O:" + user + dacl_sddl(0600, user, folder)));
  // attributes_ points at the memory descriptor_ owns, so this object must live as long as the
  // attributes are in use. FALSE keeps child processes from inheriting the handle.
  security.attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), security.descriptor_.get(), FALSE};
  return security;
}

// Takes the owner's bits from the attributes alone and the others' bits from the access list. A
// writable file whose list lets Users read starts at 0600 and gains 044, giving 0644; a folder
// goes from 0700 to 0755.
std::uint32_t mode_of_security(PSID owner, PACL dacl, bool folder, DWORD attributes) {
  const bool read_only = !folder && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  std::uint32_t mode = 0400 | (read_only ? 0 : 0200) | (folder ? 0100 : 0);
  const std::uint32_t others_read = folder ? 055 : 044;
  const std::uint32_t others_write = 022;
  // This test has to come before the next one, which would read the missing DACL of an unreadable
  // descriptor as full access for everyone.
  if (owner == nullptr && dacl == nullptr) return mode;
  if (dacl == nullptr) return mode | others_read | others_write;  // no DACL: everyone may do anything
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Inherit-only entries apply to children, not to this object, so they do not count here.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    PSID sid = &allowed->SidStart;
    if (privileged(sid, owner)) continue;
    // An entry may hold generic rights such as GENERIC_READ; they are mapped to file rights first,
    // or the tests below would miss them.
    DWORD rights = allowed->Mask;
    ::MapGenericMask(&rights, &mapping);
    if ((rights & FILE_READ_DATA) != 0) mode |= others_read;
    if ((rights & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0) mode |= others_write;
  }
  return mode;
}

// Replaces the access list first and then adjusts the read-only attribute, so an error in the
// second step leaves the new list in place. The handle needs READ_CONTROL and WRITE_DAC, and for a
// file the right to read and write attributes.
Status apply_mode(HANDLE handle, std::uint32_t mode) {
  CORVANE_TRY(const HandleKind kind, handle_kind(handle));
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR current = nullptr;
  if (const DWORD error = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                            nullptr, nullptr, nullptr, &current);
      error != ERROR_SUCCESS) {
    return win32_error(error);
  }
  const LocalMemory owned_current(current);
  CORVANE_TRY(const std::wstring owner_text, sid_text(owner));
  // wanted has to stay alive until SetSecurityInfo returns, because dacl points into it.
  CORVANE_TRY(const LocalMemory wanted, descriptor_from_sddl(dacl_sddl(mode, owner_text, kind.directory())));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(wanted.get(), &present, &dacl, &defaulted))
    return last_win32_error("GetSecurityDescriptorDacl");
  // SetSecurityInfo receives only the list, not the descriptor's P flag, so protection from the
  // parent's inheritable entries has to be requested here.
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION |
      (is_private_mode(mode) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  if (const DWORD error = ::SetSecurityInfo(handle, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
      error != ERROR_SUCCESS) {
    return win32_error(error);
  }
  // Windows does not treat the read-only attribute of a folder as write protection, and
  // mode_of_security ignores it there too.
  if (!kind.directory()) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
      return last_win32_error("GetFileInformationByHandleEx");
    const DWORD read_only = (mode & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : 0;
    if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != read_only) {
      basic.FileAttributes = (basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY) | read_only;
      // Zero attributes would mean "leave unchanged", so a file whose only attribute was read-only
      // would keep it.
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      // Zero times keep the file's own.
      basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
      basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
      if (!::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic))
        return last_win32_error("SetFileInformationByHandle");
    }
  }
  return {};
}

}  // namespace corvane::platform::win32
