// Files on Win32: the path form every call gets, handles opened without following links, what
// an open handle says about its file, and the access rules that stand for permission bits.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/file_system.h"
#include "unique_handle.h"

namespace corvane::platform::win32 {

// Every sharing mode: others may read, write, rename and delete a file this process holds, as on
// the stand-in (a rename over an open file, a log rotated while it is read).
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The extended-length form ("\\?\C:\a\b", "\\?\UNC\server\share\a") of a path made full the way
// Win32 makes it (GetFullPathNameW: "/" becomes "\", "." and ".." are resolved by text), so that
// no path is cut at MAX_PATH. A path already in a "\\?\" or "\\.\" form is used as it is.
Result<std::wstring> win32_path(const Path& path);

// The path as the fault table matches it (file_faults.h): its UTF-8 text.
std::string fault_text(const Path& path);

// A link in the sense of the interface: a reparse point that names another file (a symbolic
// link or a junction), as opposed to other reparse points (cloud files, deduplicated files).
bool is_link(DWORD attributes, DWORD reparse_tag);

// CreateFileW on win32_path(path) with every sharing mode and FILE_FLAG_BACKUP_SEMANTICS (so that
// folders open too).
Result<KernelHandle> open_path(const Path& path, DWORD access, DWORD disposition, DWORD flags,
                               SECURITY_ATTRIBUTES* security = nullptr);

// Attributes and reparse tag of an open handle.
struct HandleKind {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
  bool disk_file = true;  // GetFileType: false for pipes, consoles and devices
  bool link() const { return is_link(attributes, reparse_tag); }
  bool directory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};
Result<HandleKind> handle_kind(HANDLE handle);

// FileMetadata of an open handle: type, size, last write, the owner's account number
// (account_ids.h) and the permission bits its access rules stand for (see mode_of_security).
// Without READ_CONTROL on the handle the owner is unknown and the bits are the owner's alone.
Result<FileMetadata> handle_metadata(HANDLE handle);

// Converts a Windows file time (100 ns since 1601) to the system clock.
std::chrono::system_clock::time_point from_file_time(std::uint64_t ticks);

// ---- access rules ----
//
// The permission bits of the interface stand for access rules on Windows:
// - no bits for group and others (0600, 0700): private, a protected DACL granting full control to
//   the owner and the local system account alone (owner and SYSTEM, with inheritance to what is
//   created in a folder);
// - read (write) bits for group or others: the same plus BUILTIN\Users with read and execute
//   (and modify), inheriting from the folder as well; group and others are one class here;
// - the owner's write bit missing on a file: FILE_ATTRIBUTE_READONLY.
// Read back, the bits say who may do what: the owner reads (and writes unless the file is read
// only; folders also execute); group and others read or write when any account but the owner,
// the local system account and the Administrators group may.

// True when the bits give group and others nothing.
inline bool is_private_mode(std::uint32_t mode) {
  return (mode & 077) == 0;
}

// A security descriptor of the private rules with the current user as owner, for creating files
// (or folders) with SECURITY_ATTRIBUTES.
class PrivateSecurity {
 public:
  static Result<PrivateSecurity> for_current_user(bool folder);
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  LocalMemory descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

// The bits a file's owner and DACL stand for.
std::uint32_t mode_of_security(PSID owner, PACL dacl, bool folder, DWORD attributes);

// Gives the open handle (opened with READ_CONTROL, WRITE_DAC and FILE_WRITE_ATTRIBUTES) the rules
// of `mode`, for its present owner.
Status apply_mode(HANDLE handle, std::uint32_t mode);

}  // namespace corvane::platform::win32
