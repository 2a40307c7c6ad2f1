#include "linux/object_namespace.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/environment.h"
#include "platform/os_error.h"

namespace corvane::platform::object_namespace {
namespace {

// In memory (tmpfs), as the Windows object namespace is: every pipe instance creates and removes
// a socket file, which on a disk file system costs an inode allocation and journal work each time.
constexpr std::string_view kObjectsRoot = "/dev/shm/corvane-objects";
constexpr std::size_t kMaxPlainLength = 40;
constexpr std::size_t kReadablePrefix = 20;

bool is_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

}  // namespace

std::string component(std::string_view name, bool fold_case) {
  std::string folded(name);
  if (fold_case) {
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  bool plain = !folded.empty() && folded.size() <= kMaxPlainLength && folded[0] != '.';
  for (char c : folded) plain = plain && is_safe(c);
  if (plain) return folded;

  std::string prefix;
  for (char c : folded) {
    if (prefix.size() == kReadablePrefix) break;
    prefix.push_back(is_safe(c) && c != '.' ? c : '_');
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(folded.data()), folded.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 8; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return prefix + "~" + hex;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Status ensure_dir(const std::string& path, mode_t mode) {
  // The folder itself, never what a link in its place points to. An existing folder is only
  // looked at: mkdir locks the parent folder for writing even when the name exists, and every
  // pipe open and instance passes here.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return last_os_error().context(path);
    if (::mkdir(path.c_str(), mode) == 0) {
      if (::chmod(path.c_str(), mode) != 0) return last_os_error().context(path);
    } else if (errno != EEXIST) {
      return last_os_error().context(path);
    }
    if (::lstat(path.c_str(), &st) != 0) return last_os_error().context(path);
  }
  if (S_ISLNK(st.st_mode)) return make_os_error(os_error::kCantAccessFile).context(path);
  if (!S_ISDIR(st.st_mode)) return make_os_error(os_error::kDirectoryName).context(path);
  if ((mode & S_ISVTX) != 0) {
    // A folder every user shares (under the system's temporary folder, where anyone could have
    // made it first): trusted only when root or this user owns it and, when others can write
    // to it, only with the sticky bit, so nobody can remove or replace another user's entries.
    const bool trusted_owner = st.st_uid == 0 || st.st_uid == ::geteuid();
    const bool others_write = (st.st_mode & (S_IWOTH | S_IWGRP)) != 0;
    if (!trusted_owner || (others_write && (st.st_mode & S_ISVTX) == 0))
      return make_os_error(os_error::kAccessDenied).context(path + ": untrusted shared folder");
  }
  return {};
}

std::string root_path() {
  const std::string ns = component(get_env_non_blank("CORVANE_PIPE_NAMESPACE").value_or("default"), false);
  return std::string(kObjectsRoot) + "/" + ns;
}

Result<std::string> root() {
  CORVANE_TRY_STATUS(ensure_dir(std::string(kObjectsRoot), 01777));
  std::string path = root_path();
  CORVANE_TRY_STATUS(ensure_dir(path, 01777));
  return path;
}

Result<bool> try_lock(int fd, bool exclusive, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    return last_os_error();
  }
  return true;
}

Status unlock(int fd, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return last_os_error();
  return {};
}

Result<FileLock> FileLock::acquire(const std::string& path, std::chrono::milliseconds timeout,
                                   int timeout_error) {
  constexpr std::chrono::milliseconds kPoll{2};
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return last_os_error().context(path);
  FileLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    CORVANE_TRY(bool taken, try_lock(fd, true, 0, 1));
    if (taken) return lock;
    if (std::chrono::steady_clock::now() >= deadline) return make_os_error(timeout_error);
    std::this_thread::sleep_for(kPoll);
  }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<bool> is_locked(int fd, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return last_os_error();
  return fl.l_type != F_UNLCK;
}

}  // namespace corvane::platform::object_namespace
