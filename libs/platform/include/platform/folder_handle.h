// A folder opened without following links, and the entries in it.
//
// A privileged process that acts on a folder a user can change must not resolve the folder's
// path again between its check and its action: the user could swap a folder on the way for a
// link to someone else's files in between. FolderHandle opens every component of the path in
// turn, refusing any that is a link, and later operations name entries relative to the open
// folder, so they act on the folder that was checked even if its path now leads elsewhere. A
// folder within it is opened the same way relative to it, so a tree is walked and removed one
// checked component at a time.
//
// Windows: the root is opened with CreateFileW(FILE_FLAG_BACKUP_SEMANTICS |
// FILE_FLAG_OPEN_REPARSE_POINT), every further component with NtCreateFile relative to the one
// before (FILE_OPEN_REPARSE_POINT), and refused when the opened handle carries a link (a junction
// or a symbolic link); entries are opened the same way relative to the folder handle, read
// through their own handle (refused when it carries a reparse point or is not a plain file),
// deleted by handle (SetFileInformationByHandle with FileDispositionInfo, files and empty folders
// alike) and renamed by handle (NtSetInformationFile with FileRenameInformation, the folder as
// root directory); the folder's owner is read from the folder itself (GetSecurityInfo on the open
// folder, reopened for READ_CONTROL). Entry names are single components ("\\", "/" and ":" are
// refused). The handle is an int as HandleToLong gives it. Here: openat(O_NOFOLLOW | O_DIRECTORY)
// component by component, fstatat(AT_SYMLINK_NOFOLLOW), openat(O_NOFOLLOW) with fstat, unlinkat
// (AT_REMOVEDIR for folders), renameat, and fstat of the folder for its owner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/file_system.h"

namespace corvane::platform {

// A regular file's content as read through its own open handle, with that handle's metadata.
struct EntryContents {
  std::string bytes;
  FileMetadata metadata;
};

class FolderHandle {
 public:
  // Opens the absolute folder `path` without following any link on the way; a component that
  // is a link fails with 1920 (cannot access the file), one that is not a folder with 267, a
  // missing one with 3, a relative path or a ".." component with 87.
  static Result<FolderHandle> open_no_follow(const Path& path);

  FolderHandle(FolderHandle&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();

  // The path the folder was opened by (for messages; it may lead elsewhere by now).
  const Path& path() const { return path_; }

  // Opens the folder `name` (one path component) within this one as open_no_follow opens a
  // component: an entry that is a link fails with 1920, one that is not a folder with 267, a
  // missing one with 3. Its path() is this folder's path with `name` added.
  Result<FolderHandle> open_folder(std::string_view name) const;

  // The account that owns this folder, read from the open folder itself (not from its path). The
  // number is that of user_accounts.h: on Windows the local system account and the Administrators
  // group are both 0 (the machine's privileged owner), here the uid (root 0).
  Result<std::uint32_t> owner_id() const;

  // Metadata of the entry `name` (one path component) itself; a link is reported as a link.
  // Missing: 2.
  Result<FileMetadata> entry_metadata(std::string_view name) const;

  // Reads the entry `name` (one path component) when it is a regular file, opened without
  // following a link: the bytes are those of the file that was checked, whatever the entry is
  // renamed to or replaced by meanwhile. A link fails with 1920, a folder or anything else that
  // is not a regular file with 5, a missing entry with 2, a file of more than `limit` bytes with
  // "file exceeds {limit} bytes" (also one that grows past it while it is read).
  Result<EntryContents> read_regular_file(std::string_view name, std::uint64_t limit) const;

  // Removes the entry `name` (one path component) when it is a regular file. An entry that is a
  // link, a folder or anything else is left alone and fails with 5; a missing one with 2.
  Status remove_regular_file(std::string_view name) const;

  // Removes the entry `name` (one path component) when it is an empty folder. An entry that is a
  // link, a file or anything else is left alone and fails with 5 (a link is never followed, so
  // what it leads to stays too); a folder that is not empty fails with 145, a missing entry with 2.
  // On Windows a folder is deleted when the last handle to it closes, so a FolderHandle of it
  // is closed first (until then its parent is not empty).
  Status remove_empty_folder(std::string_view name) const;

  // Renames the entry `from` to `to` within this folder (links are renamed, never followed);
  // an existing `to` fails with 183.
  Status rename_entry(std::string_view from, std::string_view to) const;

 private:
  FolderHandle(int fd, Path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  Path path_;
};

}  // namespace corvane::platform
