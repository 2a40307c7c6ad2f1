/*
 * Carries out file and folder operations with POSIX calls and returns failures as results. Most
 * operations first ask the fault check whether an error was injected for that operation and path,
 * and only then make the system call and translate errno. File owns one descriptor, where a
 * negative value means closed; the path functions keep no state between calls. The last part
 * builds names for atomic replacement's temporary files and deletes leftovers whose writing
 * process is gone.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "atomic_temp_names.h"
#include "file_faults_check.h"
#include "linux/service_database.h"
#include "platform/os_error.h"
#include "stat_metadata.h"

namespace corvane::platform {

namespace {

using detail::metadata_of;

// Callers return at once when this holds an error, so an injected fault takes the place of the
// system call. Only rename passes a second path.
std::optional<Error> fault(FileOp op, const Path& path, const Path& other = {}) {
  return detail::injected_file_fault(op, path.native(), other.native());
}

}  // namespace

Result<FileMetadata> file_metadata(const Path& path) {
  if (auto e = fault(FileOp::metadata, path)) return *e;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_os_error();
  return metadata_of(st);
}

// Describes a symbolic link itself, where file_metadata describes what it leads to; a dangling
// link therefore succeeds here and fails there.
Result<FileMetadata> link_metadata(const Path& path) {
  if (auto e = fault(FileOp::metadata, path)) return *e;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_os_error();
  return metadata_of(st);
}

// Compares device and inode together, because an inode number is unique only within one file
// system. Links are followed, two hard links to one file give true, and a missing path is an error
// rather than false.
Result<bool> same_file(const Path& a, const Path& b) {
  if (auto e = fault(FileOp::metadata, a)) return *e;
  if (auto e = fault(FileOp::metadata, b)) return *e;
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) != 0) return last_os_error();
  if (::stat(b.c_str(), &second) != 0) return last_os_error();
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// ---- File ----

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // The source must give up the descriptor, or both destructors would close the same number.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the descriptor and then lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// Turns the options into open flags. Append implies write access, and with neither read, write nor
// append the file is opened for reading.
Result<File> File::open(const Path& path, const OpenOptions& options) {
  if (auto e = fault(FileOp::open, path)) return *e;
  int flags = O_CLOEXEC;
  if (options.read && (options.write || options.append)) {
    flags |= O_RDWR;
  } else if (options.write || options.append) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (options.append) flags |= O_APPEND;
  // create_new takes precedence over create: O_EXCL makes the call fail if the name exists, so two
  // processes cannot both create it.
  if (options.create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (options.create) {
    flags |= O_CREAT;
  }
  if (options.truncate) flags |= O_TRUNC;
  // O_NOFOLLOW covers the last component only; links among the parent folders are still followed.
  if (!options.follow_links || options.create_new) flags |= O_NOFOLLOW;
  int fd;
  do {
    // The mode matters only when the call creates the file, and the process's umask still removes
    // bits from it.
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(options.mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) return make_os_error(os_error::kFileExists);
    return last_os_error();
  }
  return File(fd, path);
}

// May return fewer bytes than the buffer holds; 0 for a non-empty buffer means the end of the
// file. Only a call interrupted by a signal is repeated.
Result<std::size_t> File::read(std::span<char> buffer) {
  if (fd_ < 0) return make_os_error(os_error::kInvalidHandle);
  if (auto e = fault(FileOp::read, path_)) return *e;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_os_error();
  }
}

// Makes one successful write, which may take fewer bytes than given, so the caller must compare
// the count and send the rest.
Result<std::size_t> File::write(std::string_view bytes) {
  if (fd_ < 0) return make_os_error(os_error::kInvalidHandle);
  if (auto e = fault(FileOp::write, path_)) return *e;
  for (;;) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_os_error();
  }
}

Status File::flush() {
  if (fd_ < 0) return make_os_error(os_error::kInvalidHandle);
  if (auto e = fault(FileOp::flush, path_)) return *e;
  if (::fsync(fd_) != 0) return last_os_error();
  return {};
}

Result<FileMetadata> File::metadata() const {
  if (fd_ < 0) return make_os_error(os_error::kInvalidHandle);
  if (auto e = fault(FileOp::metadata, path_)) return *e;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_os_error();
  return metadata_of(st);
}

// Closing a closed file succeeds. The member is cleared before the system call, so the destructor
// cannot later close a number that the system has since given to another file.
Status File::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when close reports an error; never retry it.
  if (::close(fd) != 0 && errno != EINTR) return last_os_error();
  return {};
}

// An existing target file is replaced in one step. Both paths must be on the same file system,
// otherwise rename fails.
Status rename_file(const Path& from, const Path& to) {
  if (auto e = fault(FileOp::rename, from, to)) return *e;
  if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
  return {};
}

namespace detail {

// The flag is not used here; syncing the containing folder, as sync_directory does, is what makes
// a rename durable.
Status rename_replacing(const Path& from, const Path& to, bool /*write_through*/) {
  return rename_file(from, to);
}

}  // namespace detail

Status create_hard_link(const Path& target, const Path& link) {
  if (::link(target.c_str(), link.c_str()) != 0) return last_os_error();
  return {};
}

Status remove_file(const Path& path) {
  if (auto e = fault(FileOp::remove, path)) return *e;
  // lstat looks at the entry itself, so a link to a folder is not taken for a folder and is
  // removed as a link.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return make_os_error(os_error::kAccessDenied);  // as DeleteFile on a folder
  }
  if (::unlink(path.c_str()) != 0) return last_os_error();
  return {};
}

Status create_dir(const Path& path, std::uint32_t mode) {
  if (auto e = fault(FileOp::create_directory, path)) return *e;
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return last_os_error();
  return {};
}

// Creates missing parents first, by recursion. With only /a present, /a/b/c recurses to /a/b, then
// to /a, which exists, and the way back makes /a/b and /a/b/c. The mode applies to every folder
// made, less the umask.
Status create_dir_all(const Path& path, std::uint32_t mode) {
  if (auto e = fault(FileOp::create_directory, path)) return *e;
  if (path.empty()) return make_os_error(os_error::kPathNotFound);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return make_os_error(os_error::kAlreadyExists);
  }
  const Path parent = path.parent_path();
  // The recursion ends at a single relative name, whose parent is empty, and at the root, which is
  // its own parent.
  if (!parent.empty() && parent != path) {
    CORVANE_TRY_STATUS(create_dir_all(parent, mode));
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // The folder may have appeared since the first stat, made by another process or by the
    // recursion: "a/b/" has the parent "a/b", so the final mkdir finds it already there.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return last_os_error();
  }
  return {};
}

Status remove_directory(const Path& path) {
  if (auto e = fault(FileOp::remove_directory, path)) return *e;
  if (::rmdir(path.c_str()) != 0) return last_os_error();
  return {};
}

// Deletes children before their folder, since rmdir takes only empty ones. Links are unlinked, not
// entered, and anything already missing counts as removed. The first other error stops the work,
// leaving the rest of the tree in place.
Status remove_tree(const Path& path) {
  if (auto e = fault(FileOp::remove_directory, path)) return *e;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return last_os_error();
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_os_error();
    return {};
  }
  CORVANE_TRY(const auto entries, list_directory(path));
  for (const DirectoryEntry& entry : entries) {
    CORVANE_TRY_STATUS(remove_tree(path / entry.name));
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return last_os_error();
  return {};
}

Result<std::vector<DirectoryEntry>> list_directory(const Path& path) {
  if (auto e = fault(FileOp::list_directory, path)) return *e;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const Error error = last_os_error();
    ::close(fd);
    return error;
  }
  std::vector<DirectoryEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) {
        const Error error = last_os_error();
        ::closedir(dir);
        return error;
      }
      break;
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    DirectoryEntry entry{std::string(name), FileType::other};
    struct stat st {};
    // An entry that vanishes before it can be examined stays in the list with the type other.
    // Links are reported as links, not as their targets.
    if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      entry.type = detail::file_type_of(st.st_mode);
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

Result<Path> create_unique_directory(const Path& parent, std::string_view prefix) {
  if (auto e = fault(FileOp::create_directory, parent)) return *e;
  // mkdtemp replaces the six X characters in this buffer and creates the folder with mode 0700, so
  // pattern holds the final path afterwards.
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return last_os_error();
  return Path(pattern);
}

Status set_permissions(const Path& path, std::uint32_t mode) {
  if (auto e = fault(FileOp::set_permissions, path)) return *e;
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return last_os_error();
  return {};
}

// Copies the read, write and execute bits alone; set-user-ID, set-group-ID, sticky bit and owner
// are not carried over.
Status copy_access_rules(const Path& from, File& to) {
  if (auto e = fault(FileOp::metadata, from)) return *e;
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return last_os_error();
  if (auto e = fault(FileOp::set_permissions, to.path())) return *e;
  if (::fchmod(to.native_handle(), st.st_mode & 0777) != 0) return last_os_error();
  return {};
}

// Makes created, renamed and removed entries of a folder durable, which syncing a file alone does
// not promise. An empty path means the current folder.
Status sync_directory(const Path& path) {
  if (auto e = fault(FileOp::flush, path)) return *e;
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  const int rc = ::fsync(fd);
  // Kept because close may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return os_error_from_errno(saved);
  return {};
}

// ---- atomic replace ----

std::string atomic_temp_name(const Path& target) {
  // The process id in the name lets the clean-up below work out later whether the writer still
  // runs.
  return detail::atomic_temp_name_of(target.filename().string(), static_cast<std::uint32_t>(::getpid()));
}

namespace {

// The system's boot time, in seconds since the epoch (0 when unknown).
std::int64_t boot_time_seconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      std::int64_t value = 0;
      in >> value;
      return value;
    }
    // Skips the rest of the line, so key is compared only with the first word of each line.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// True when the writer of a temporary file last written at `written` is gone: no process has its
// id, or the process that has it started later (the id was reused).
bool temp_writer_gone(pid_t pid, std::chrono::system_clock::time_point written) {
  if (pid == ::getpid()) return false;
  // Signal 0 sends nothing and only checks that the process exists. Failure with EPERM means it
  // exists under another user, so the start time decides.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::uint64_t start_ticks = service_db::process_start_time(static_cast<std::uint32_t>(pid));
  const std::int64_t boot = boot_time_seconds();
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  // If any value is unknown the writer counts as alive, which keeps the file.
  if (start_ticks == 0 || boot == 0 || ticks_per_second <= 0) return false;
  // Ticks count from boot: 12345 ticks at 100 per second are 123450 ms, added to the boot time.
  const auto started =
      std::chrono::system_clock::time_point(std::chrono::seconds(boot)) +
      std::chrono::milliseconds(start_ticks * 1000 / static_cast<std::uint64_t>(ticks_per_second));
  // The boot time has whole seconds: a process counts as later only beyond that slack.
  return started > written + std::chrono::seconds(detail::kWriterStartSlackSeconds);
}

}  // namespace

// Plain system calls, not the fault-checked operations: the clean-up must not use up faults that
// a test injected for the write itself.
void remove_stale_atomic_temps_in(const Path& folder,
                                  const std::function<bool(std::string_view)>& is_target) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  // Names are gathered first and removed after the scan, so the folder is not altered by this loop
  // while readdir walks it.
  std::vector<std::string> stale;
  while (const dirent* ent = ::readdir(dir)) {
    const std::optional<detail::AtomicTempParts> parts = detail::atomic_temp_parts(ent->d_name);
    if (!parts || !is_target(parts->target_name)) continue;
    struct stat st {};
    if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (temp_writer_gone(static_cast<pid_t>(parts->pid), metadata_of(st).modified))
      stale.emplace_back(ent->d_name);
  }
  // Best effort: a file that cannot be removed is left for a later clean-up.
  for (const std::string& entry : stale) (void)::unlinkat(fd, entry.c_str(), 0);
  ::closedir(dir);
}

}  // namespace corvane::platform
