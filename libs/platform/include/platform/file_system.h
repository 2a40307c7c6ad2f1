// Files and folders.
//
// Every operation reports failure as an Error with a Windows error number (see os_error.h), so
// callers branch the same way on every platform: 2 not found, 5 access denied, 32 sharing
// violation, 33 lock violation. Every operation consults the fault-injection table of
// file_faults.h first, so tests can make any of them fail on chosen paths.
//
// Permissions: the Windows access lists the product sets are represented by POSIX modes here
// (0600 private file, 0700 private folder, 0755 shared program folder). On Windows the bits stand
// for access rules: no bits for group and others is a protected DACL of the owner and the local
// system account; read or write bits for them add BUILTIN\Users; read back, group and others
// show what any account but the owner, SYSTEM and Administrators may do (docs/platform.md).
//
// Windows: paths reach the system in their extended-length form (\\?\), so long paths work;
// files are opened with every sharing mode (read, write, delete), so a file another process
// holds open can still be renamed or deleted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/retry.h"

namespace corvane::platform {

using Path = std::filesystem::path;

enum class FileType { regular, directory, symlink, other };

struct FileMetadata {
  FileType type = FileType::other;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;      // permission bits
  std::uint32_t owner_id = 0;  // the owning account (the owner SID on Windows, the uid here)
  std::chrono::system_clock::time_point modified;
};

// Metadata of the path, following symbolic links.
Result<FileMetadata> file_metadata(const Path& path);
// Metadata of the path itself (a symbolic link reports FileType::symlink).
Result<FileMetadata> link_metadata(const Path& path);
// True when the path's metadata can be read (following links).
bool path_exists(const Path& path);
// Whether both paths lead to one file, links followed: the same volume and file index (Windows:
// the volume serial number and file index of GetFileInformationByHandle; here the device and
// inode), so two names of one file (a hard link, a different letter case on Windows) count as one.
// Errors: that of a path that cannot be read (2 when missing).
Result<bool> same_file(const Path& a, const Path& b);

struct OpenOptions {
  bool read = false;
  bool write = false;
  bool append = false;      // every write goes to the end of the file
  bool create = false;      // create when missing
  bool create_new = false;  // create, failing with 80 "The file exists." when present
  bool truncate = false;
  bool follow_links = true;   // false: a symbolic link as the last component fails with 1920
  std::uint32_t mode = 0666;  // permission bits of a created file (before the umask)

  static OpenOptions for_read() { return OpenOptions{.read = true}; }
  static OpenOptions for_append() { return OpenOptions{.write = true, .append = true, .create = true}; }
  static OpenOptions for_create_new(std::uint32_t mode = 0666) {
    return OpenOptions{.write = true, .create_new = true, .follow_links = false, .mode = mode};
  }
};

// An open file. Move-only; closes on destruction. Reads and writes retry interrupted calls.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  static Result<File> open(const Path& path, const OpenOptions& options);

  bool is_open() const noexcept { return fd_ >= 0; }
  const Path& path() const noexcept { return path_; }

  // One read; 0 means end of file.
  Result<std::size_t> read(std::span<char> buffer);
  // Reads until the buffer is full or the file ends; returns the bytes read.
  Result<std::size_t> read_full(std::span<char> buffer);
  // One write; may write fewer bytes than given.
  Result<std::size_t> write(std::string_view bytes);
  // Writes everything; a write that accepts nothing fails with "failed to write whole buffer".
  Status write_all(std::string_view bytes);
  // Flushes the file's data and metadata to disk.
  Status flush();
  Result<FileMetadata> metadata() const;
  // Closes the file, reporting a failure of the close itself.
  Status close();

  // The descriptor here; on Windows the HANDLE as HandleToLong gives it (-1 when closed).
  int native_handle() const noexcept { return fd_; }

 private:
  File(int fd, Path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  Path path_;
};

// Reads a whole regular file of at most `limit` bytes. A directory, symbolic link or other
// non-regular file fails with "not a regular file"; a larger file (also one that grows while
// read) fails with "file exceeds {limit} bytes". OS failures carry their Windows number.
Result<std::string> read_file_bounded(const Path& path, std::uint64_t limit);

// Reads at most `max_bytes` from the start of a file (any size).
Result<std::string> read_file_prefix(const Path& path, std::size_t max_bytes);

// Creates or truncates the file and writes the bytes (not atomic; see replace_file_atomically).
Status write_file(const Path& path, std::string_view bytes, std::uint32_t mode = 0666);

// Appends the bytes to the file, creating it when missing.
Status append_file(const Path& path, std::string_view bytes);

// Renames within one volume, replacing an existing target file (Windows: MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH: written through to disk on return).
Status rename_file(const Path& from, const Path& to);
// Creates `link` as a second name of the existing file `target` (CreateHardLink); never
// replaces: an existing `link` fails with 183 (already exists).
Status create_hard_link(const Path& target, const Path& link);
// Deletes a file (not a folder). A missing file fails with 2.
Status remove_file(const Path& path);

// Creates one folder; an existing folder fails with 183.
Status create_dir(const Path& path, std::uint32_t mode = 0777);
// Creates the folder and its missing parents; an existing folder is success.
Status create_dir_all(const Path& path, std::uint32_t mode = 0777);
// Removes an empty folder.
Status remove_directory(const Path& path);
// Removes a folder with everything in it (symbolic links are removed, never followed).
// A missing path is success.
Status remove_tree(const Path& path);

struct DirectoryEntry {
  std::string name{};
  FileType type = FileType::other;  // of the entry itself (links are not followed)
};
// The folder's entries without "." and "..", sorted by name.
Result<std::vector<DirectoryEntry>> list_directory(const Path& path);

// Creates a new, uniquely named folder (mode 0700) inside `parent`, named `prefix` followed by
// random characters.
Result<Path> create_unique_directory(const Path& parent, std::string_view prefix);

// Sets the permission bits (the stand-in for access lists).
Status set_permissions(const Path& path, std::uint32_t mode);

// Gives the open file `to` the access rules of the existing file `from` (links followed, as a
// reader opening `from` would): whoever may read or change `from` may read or change `to`, and
// no one else. Here: `from`'s permission bits (rwx for owner, group and others) set on `to`'s
// handle. On Windows: `from`'s DACL, read with GetNamedSecurityInfoW, set on `to`'s handle with
// SetSecurityInfo, protected from inheritance exactly when `from`'s is. The owner is not copied
// (the creator of `to` stays its owner). Failures: `from`'s metadata (2 when it is gone) or the
// change on `to`.
Status copy_access_rules(const Path& from, File& to);

// Flushes a folder's entries (after a rename or create in it) to disk.
Status sync_directory(const Path& path);

// Atomic replace: the bytes go to a temporary sibling created exclusively (never through a
// symbolic link), are flushed to disk, and the sibling is renamed over the target; then the
// folder is flushed. A reader sees the old file or the new one, never a part. On failure the
// temporary file is removed and the target is unchanged. Without `flush`, nothing waits for the
// disk: a reader still sees a whole file, but a crash of the machine may leave the old one.
enum class AtomicWriteStage { name, create_temp, write_temp, flush_temp, replace, flush_folder };

struct AtomicWriteOptions {
  std::uint32_t mode = 0666;  // permission bits of the new file (before the umask)
  // When the target exists, the new file takes its access rules (copy_access_rules) instead of
  // `mode`: the temporary file is created private (0600: the current user alone) and given the
  // target's rules before the rename, so what it holds is never open to more accounts than the
  // target was. A target that does not exist gets `mode`.
  bool keep_target_access = false;
  // Retries of the final rename (none by default).
  RetrySchedule replace_retry{};
  // Whether the file and the folder are flushed to disk.
  bool flush = true;
};

// A target without a file name fails with "file name is missing" (stage `name`).
// `failed_stage`, when given, receives the stage that failed.
Status replace_file_atomically(const Path& target, std::string_view bytes,
                               const AtomicWriteOptions& options = {},
                               AtomicWriteStage* failed_stage = nullptr);

// The temporary name of every atomic write of `target`: ".{name}.{pid}.{uuid}.partial", the
// uuid a fresh random version 4 UUID in lower-case hyphenated form. Writers that make a temporary
// sibling of their own (not through replace_file_atomically) name it so too and call
// remove_stale_atomic_temps first, so that what a killed writer left is cleaned up.
std::string atomic_temp_name(const Path& target);

// Removes the temporary files that atomic writes of `target` left behind when their writer
// ended between writing the file and the rename: siblings named as atomic_temp_name() names
// them whose process is gone, or was started after the file was last written (its id was
// reused). Temporary files of running writers stay. Failures are ignored: the next write tries
// again. replace_file_atomically() calls it before every write.
void remove_stale_atomic_temps(const Path& target);
// The same for every target in `folder` whose file name `is_target` accepts, for writers whose
// target name changes from one write to the next (a new archive name each time).
void remove_stale_atomic_temps_in(const Path& folder, const std::function<bool(std::string_view)>& is_target);

}  // namespace corvane::platform
