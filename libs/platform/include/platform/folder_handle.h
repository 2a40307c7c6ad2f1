// A folder opened without following links, and the entries in it.
//
// A privileged process that acts on a folder a user can change must not resolve the folder's
// path again between its check and its action: the user could swap a folder on the way for a
// link to someone else's files in between. FolderHandle opens every component of the path in
// turn, refusing any that is a link, and later operations name entries relative to the open
// folder, so they act on the folder that was checked even if its path now leads elsewhere.
//
// Windows: each component is opened with CreateFileW(FILE_FLAG_BACKUP_SEMANTICS |
// FILE_FLAG_OPEN_REPARSE_POINT) and refused when it carries a reparse point (a junction or a
// symbolic link); entries are opened relative to the folder handle (NtCreateFile with the
// handle as root directory, again with FILE_FLAG_OPEN_REPARSE_POINT) and deleted by handle
// (SetFileInformationByHandle with FileDispositionInfo). Here: openat(O_NOFOLLOW | O_DIRECTORY)
// component by component, fstatat(AT_SYMLINK_NOFOLLOW) and unlinkat.
#pragma once

#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/file_system.h"

namespace corvane::platform {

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

  // Metadata of the entry `name` (one path component) itself; a link is reported as a link.
  // Missing: 2.
  Result<FileMetadata> entry_metadata(std::string_view name) const;

  // Removes the entry `name` (one path component) when it is a regular file. An entry that is a
  // link, a folder or anything else is left alone and fails with 5; a missing one with 2.
  Status remove_regular_file(std::string_view name) const;

  // Renames the entry `from` to `to` within this folder (links are renamed, never followed);
  // an existing `to` fails with 183.
  Status rename_entry(std::string_view from, std::string_view to) const;

 private:
  FolderHandle(int fd, Path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  Path path_;
};

}  // namespace corvane::platform
