/*
 * Works on folders and their entries through open descriptors, so a folder renamed or replaced
 * after opening does not redirect later calls. open_no_follow walks an absolute path down from the
 * root, and open_folder goes one level further from an existing handle. The entry operations
 * accept a single name, resolve it against the descriptor and do not follow a link in its place.
 * In these methods path_ serves the fault checks and the paths of child handles; the system calls
 * go through fd_.
 */
#include "platform/folder_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bounded_read.h"
#include "file_faults_check.h"
#include "platform/os_error.h"
#include "stat_metadata.h"

namespace corvane::platform {

namespace {

// Keeps a name inside the open folder: "a" passes, while "a/b", "..", "." and an empty name are
// refused.
bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Opens the folder `name` within the open folder `parent` without following a link; `parent` is
// left open. Errors as open_no_follow gives them for one component.
Result<int> open_component(int parent, const std::string& name) {
  const int next = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (next >= 0) return next;
  // Saved because the fstatat below may change errno; it is put back before last_os_error reads
  // it.
  const int error = errno;
  // With O_DIRECTORY and O_NOFOLLOW together, a link can fail with the same ENOTDIR as a plain
  // file. Looking at the entry itself tells them apart, so a link gets its own error.
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return make_os_error(os_error::kCantAccessFile);
  if (error == ENOTDIR) return make_os_error(os_error::kDirectoryName);
  if (error == ENOENT) return make_os_error(os_error::kPathNotFound);
  errno = error;
  return last_os_error();
}

}  // namespace

Result<FolderHandle> FolderHandle::open_no_follow(const Path& path) {
  if (!path.is_absolute()) return make_os_error(os_error::kInvalidParameter);
  // The whole path is checked before anything is opened, so a ".." near the end is refused without
  // touching the file system.
  for (const auto& component : path.relative_path()) {
    if (component == "..") return make_os_error(os_error::kInvalidParameter);
  }
  if (auto e = detail::injected_file_fault(FileOp::open, path.native(), {})) return *e;
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  // Each component is opened relative to the one before. For /a/b this opens the root, then a,
  // then b, and closes each parent once its child has been tried, so a single descriptor is left
  // for the handle.
  for (const auto& component : path.relative_path()) {
    const std::string& name = component.native();
    // A trailing slash yields an empty last component, which names no further folder.
    if (name.empty() || name == ".") continue;
    auto next = open_component(fd, name);
    ::close(fd);
    if (!next) return std::move(next).error();
    fd = *next;
  }
  return FolderHandle(fd, path);
}

Result<FolderHandle> FolderHandle::open_folder(std::string_view name) const {
  if (!is_single_component(name)) return make_os_error(os_error::kInvalidParameter);
  if (auto e = detail::injected_file_fault(FileOp::open, (path_ / name).native(), {})) return *e;
  CORVANE_TRY(const int fd, open_component(fd_, std::string(name)));
  return FolderHandle(fd, path_ / name);
}

// Asks the open descriptor, so the answer belongs to the folder that was opened even if its path
// now leads elsewhere.
Result<std::uint32_t> FolderHandle::owner_id() const {
  if (auto e = detail::injected_file_fault(FileOp::metadata, path_.native(), {})) return *e;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_os_error();
  return static_cast<std::uint32_t>(st.st_uid);
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaving -1 behind keeps the source's destructor from closing the descriptor taken over here.
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileMetadata> FolderHandle::entry_metadata(std::string_view name) const {
  if (!is_single_component(name)) return make_os_error(os_error::kInvalidParameter);
  if (auto e = detail::injected_file_fault(FileOp::metadata, (path_ / name).native(), {})) return *e;
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(fd_, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
  return detail::metadata_of(st);
}

// Opens the entry first and then checks type and size on the descriptor, so the checks and the
// read concern the same file even if the name is replaced meanwhile.
Result<EntryContents> FolderHandle::read_regular_file(std::string_view name, std::uint64_t limit) const {
  if (!is_single_component(name)) return make_os_error(os_error::kInvalidParameter);
  if (auto e = detail::injected_file_fault(FileOp::open, (path_ / name).native(), {})) return *e;
  const std::string entry(name);
  // O_NONBLOCK: a FIFO put in the file's place must not hold the open up; it is refused below.
  const int fd = ::openat(fd_, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // This is how O_NOFOLLOW reports a link as the last component; open_component gives links the
    // same error.
    if (errno == ELOOP) return make_os_error(os_error::kCantAccessFile);
    return last_os_error();
  }
  // Closes the descriptor on every return below, including the early ones from CORVANE_TRY.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return make_os_error(os_error::kAccessDenied);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of exactly limit bytes is accepted. The limit is passed to the read as well, because
  // the file may grow after fstat.
  if (size > limit) return detail::file_exceeds(limit);
  CORVANE_TRY(std::string bytes,
              detail::read_bounded(limit, size, [fd](std::span<char> buffer) -> Result<std::size_t> {
                for (;;) {
                  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                  if (n >= 0) return static_cast<std::size_t>(n);
                  if (errno != EINTR) return last_os_error();
                }
              }));
  // The metadata was taken before the read, so it does not show changes made while reading.
  return EntryContents{std::move(bytes), detail::metadata_of(st)};
}

Status FolderHandle::remove_regular_file(std::string_view name) const {
  if (!is_single_component(name)) return make_os_error(os_error::kInvalidParameter);
  if (auto e = detail::injected_file_fault(FileOp::remove, (path_ / name).native(), {})) return *e;
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(fd_, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return make_os_error(os_error::kAccessDenied);
  // Should the entry be swapped after the check, unlinkat still acts on this folder only: a link
  // put in its place is removed as a link (its target untouched), a folder is refused.
  if (::unlinkat(fd_, entry.c_str(), 0) != 0) return last_os_error();
  return {};
}

Status FolderHandle::remove_empty_folder(std::string_view name) const {
  if (!is_single_component(name)) return make_os_error(os_error::kInvalidParameter);
  if (auto e = detail::injected_file_fault(FileOp::remove_directory, (path_ / name).native(), {})) return *e;
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(fd_, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
  if (!S_ISDIR(st.st_mode)) return make_os_error(os_error::kAccessDenied);
  // A link swapped in after the check is not a folder to unlinkat (ENOTDIR): it stays, and so
  // does what it leads to.
  if (::unlinkat(fd_, entry.c_str(), AT_REMOVEDIR) != 0) {
    // The same error as the type check above gives, so callers see one answer for an entry that is
    // not a folder.
    if (errno == ENOTDIR) return make_os_error(os_error::kAccessDenied);
    return last_os_error();
  }
  return {};
}

Status FolderHandle::rename_entry(std::string_view from, std::string_view to) const {
  if (!is_single_component(from) || !is_single_component(to))
    return make_os_error(os_error::kInvalidParameter);
  if (auto e = detail::injected_file_fault(FileOp::rename, (path_ / from).native(), (path_ / to).native()))
    return *e;
  const std::string source(from);
  const std::string target(to);
  // renameat would replace an existing file without asking, so a target found here is refused,
  // even if it is a dangling link or the source's own name.
  struct stat st {};
  if (::fstatat(fd_, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return make_os_error(os_error::kAlreadyExists);
  if (::renameat(fd_, source.c_str(), fd_, target.c_str()) != 0) return last_os_error();
  return {};
}

}  // namespace corvane::platform
