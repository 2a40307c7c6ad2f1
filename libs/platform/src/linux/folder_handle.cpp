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

bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

Result<FolderHandle> FolderHandle::open_no_follow(const Path& path) {
  if (!path.is_absolute()) return make_os_error(os_error::kInvalidParameter);
  for (const auto& component : path.relative_path()) {
    if (component == "..") return make_os_error(os_error::kInvalidParameter);
  }
  if (auto e = detail::injected_file_fault(FileOp::open, path.native(), {})) return *e;
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  for (const auto& component : path.relative_path()) {
    const std::string& name = component.native();
    if (name.empty() || name == ".") continue;
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int error = errno;
      struct stat st {};
      const bool is_link = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      ::close(fd);
      if (is_link) return make_os_error(os_error::kCantAccessFile);
      if (error == ENOTDIR) return make_os_error(os_error::kDirectoryName);
      if (error == ENOENT) return make_os_error(os_error::kPathNotFound);
      errno = error;
      return last_os_error();
    }
    ::close(fd);
    fd = next;
  }
  return FolderHandle(fd, path);
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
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

Result<EntryContents> FolderHandle::read_regular_file(std::string_view name, std::uint64_t limit) const {
  if (!is_single_component(name)) return make_os_error(os_error::kInvalidParameter);
  if (auto e = detail::injected_file_fault(FileOp::open, (path_ / name).native(), {})) return *e;
  const std::string entry(name);
  // O_NONBLOCK: a FIFO put in the file's place must not hold the open up; it is refused below.
  const int fd = ::openat(fd_, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return make_os_error(os_error::kCantAccessFile);
    return last_os_error();
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return make_os_error(os_error::kAccessDenied);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return detail::file_exceeds(limit);
  CORVANE_TRY(std::string bytes,
              detail::read_bounded(limit, size, [fd](std::span<char> buffer) -> Result<std::size_t> {
                for (;;) {
                  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                  if (n >= 0) return static_cast<std::size_t>(n);
                  if (errno != EINTR) return last_os_error();
                }
              }));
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

Status FolderHandle::rename_entry(std::string_view from, std::string_view to) const {
  if (!is_single_component(from) || !is_single_component(to))
    return make_os_error(os_error::kInvalidParameter);
  if (auto e = detail::injected_file_fault(FileOp::rename, (path_ / from).native(), (path_ / to).native()))
    return *e;
  const std::string source(from);
  const std::string target(to);
  struct stat st {};
  if (::fstatat(fd_, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return make_os_error(os_error::kAlreadyExists);
  if (::renameat(fd_, source.c_str(), fd_, target.c_str()) != 0) return last_os_error();
  return {};
}

}  // namespace corvane::platform
