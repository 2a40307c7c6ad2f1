#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "file_faults_check.h"
#include "linux/service_database.h"
#include "platform/os_error.h"
#include "stat_metadata.h"

namespace corvane::platform {

namespace {

using detail::metadata_of;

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

Result<FileMetadata> link_metadata(const Path& path) {
  if (auto e = fault(FileOp::metadata, path)) return *e;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_os_error();
  return metadata_of(st);
}

bool path_exists(const Path& path) {
  return file_metadata(path).ok();
}

// ---- File ----

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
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
  if (options.create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (options.create) {
    flags |= O_CREAT;
  }
  if (options.truncate) flags |= O_TRUNC;
  if (!options.follow_links || options.create_new) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(options.mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) return make_os_error(os_error::kFileExists);
    return last_os_error();
  }
  return File(fd, path);
}

Result<std::size_t> File::read(std::span<char> buffer) {
  if (fd_ < 0) return make_os_error(os_error::kInvalidHandle);
  if (auto e = fault(FileOp::read, path_)) return *e;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_os_error();
  }
}

Result<std::size_t> File::read_full(std::span<char> buffer) {
  std::size_t total = 0;
  while (total < buffer.size()) {
    CORVANE_TRY(const std::size_t n, read(buffer.subspan(total)));
    if (n == 0) break;
    total += n;
  }
  return total;
}

Result<std::size_t> File::write(std::string_view bytes) {
  if (fd_ < 0) return make_os_error(os_error::kInvalidHandle);
  if (auto e = fault(FileOp::write, path_)) return *e;
  for (;;) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_os_error();
  }
}

Status File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    CORVANE_TRY(const std::size_t n, write(bytes));
    if (n == 0) return Error("failed to write whole buffer");
    bytes.remove_prefix(n);
  }
  return {};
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

Status File::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when close reports an error; never retry it.
  if (::close(fd) != 0 && errno != EINTR) return last_os_error();
  return {};
}

// ---- whole-file helpers ----

Result<std::string> read_file_bounded(const Path& path, std::uint64_t limit) {
  // Only regular files are opened: a FIFO or device must not stall or feed the read, and a
  // symbolic link as the last component is refused (the open below re-checks both).
  CORVANE_TRY(const FileMetadata link_meta, link_metadata(path));
  if (link_meta.type != FileType::regular) return Error("not a regular file");
  OpenOptions options = OpenOptions::for_read();
  options.follow_links = false;
  auto file = File::open(path, options);
  if (!file) {
    if (file.error().is_os(os_error::kCantAccessFile)) return Error("not a regular file");
    return std::move(file).error();
  }
  CORVANE_TRY(const FileMetadata meta, file->metadata());
  if (meta.type != FileType::regular) return Error("not a regular file");
  const std::string too_large = "file exceeds " + std::to_string(limit) + " bytes";
  if (meta.size > limit) return Error(too_large);
  // Read one byte past the limit to notice a file that grew after the size check.
  std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(meta.size, limit) + 1), '\0');
  std::size_t total = 0;
  for (;;) {
    if (total == text.size()) {
      if (text.size() > limit) break;
      text.resize(std::min<std::uint64_t>(text.size() * 2, limit + 1));
    }
    CORVANE_TRY(const std::size_t n, file->read(std::span<char>(text).subspan(total)));
    if (n == 0) break;
    total += n;
  }
  if (total > limit) return Error(too_large);
  text.resize(total);
  return text;
}

Result<std::string> read_file_prefix(const Path& path, std::size_t max_bytes) {
  CORVANE_TRY(File file, File::open(path, OpenOptions::for_read()));
  std::string text(max_bytes, '\0');
  CORVANE_TRY(const std::size_t n, file.read_full(text));
  text.resize(n);
  return text;
}

Status write_file(const Path& path, std::string_view bytes, std::uint32_t mode) {
  CORVANE_TRY(File file,
              File::open(path, OpenOptions{.write = true, .create = true, .truncate = true, .mode = mode}));
  CORVANE_TRY_STATUS(file.write_all(bytes));
  return file.close();
}

Status append_file(const Path& path, std::string_view bytes) {
  CORVANE_TRY(File file, File::open(path, OpenOptions::for_append()));
  CORVANE_TRY_STATUS(file.write_all(bytes));
  return file.close();
}

Status rename_file(const Path& from, const Path& to) {
  if (auto e = fault(FileOp::rename, from, to)) return *e;
  if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
  return {};
}

Status create_hard_link(const Path& target, const Path& link) {
  if (::link(target.c_str(), link.c_str()) != 0) return last_os_error();
  return {};
}

Status remove_file(const Path& path) {
  if (auto e = fault(FileOp::remove, path)) return *e;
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

Status create_dir_all(const Path& path, std::uint32_t mode) {
  if (auto e = fault(FileOp::create_directory, path)) return *e;
  if (path.empty()) return make_os_error(os_error::kPathNotFound);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return make_os_error(os_error::kAlreadyExists);
  }
  const Path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    CORVANE_TRY_STATUS(create_dir_all(parent, mode));
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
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
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const Error error = last_os_error();
    ::close(fd);
    return error;
  }
  std::vector<DirectoryEntry> entries;
  for (;;) {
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
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return last_os_error();
  return Path(pattern);
}

Status set_permissions(const Path& path, std::uint32_t mode) {
  if (auto e = fault(FileOp::set_permissions, path)) return *e;
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return last_os_error();
  return {};
}

Status sync_directory(const Path& path) {
  if (auto e = fault(FileOp::flush, path)) return *e;
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return os_error_from_errno(saved);
  return {};
}

// ---- atomic replace ----

std::string atomic_temp_name(const Path& target) {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char uuid[37];
  std::snprintf(uuid, sizeof uuid, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return "." + target.filename().string() + "." + std::to_string(::getpid()) + "." + uuid + ".partial";
}

namespace {

// The process id in a default temporary name of `target` (".{name}.{pid}.{uuid}.partial").
std::optional<pid_t> temp_writer_pid(std::string_view entry, const std::string& name) {
  constexpr std::string_view kSuffix = ".partial";
  constexpr std::size_t kUuidLength = 36;
  const std::string prefix = "." + name + ".";
  if (entry.size() <= prefix.size() + kUuidLength + 1 + kSuffix.size()) return std::nullopt;
  if (!entry.starts_with(prefix) || !entry.ends_with(kSuffix)) return std::nullopt;
  std::string_view middle = entry.substr(prefix.size(), entry.size() - prefix.size() - kSuffix.size());
  const std::size_t dot = middle.size() - kUuidLength - 1;
  if (middle[dot] != '.') return std::nullopt;
  for (std::size_t i = 0; i < kUuidLength; ++i) {
    const char c = middle[dot + 1 + i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  std::string_view digits = middle.substr(0, dot);
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  pid_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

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
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// True when the writer of a temporary file last written at `written` is gone: no process has its
// id, or the process that has it started later (the id was reused).
bool temp_writer_gone(pid_t pid, std::chrono::system_clock::time_point written) {
  if (pid == ::getpid()) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::uint64_t start_ticks = service_db::process_start_time(static_cast<std::uint32_t>(pid));
  const std::int64_t boot = boot_time_seconds();
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (start_ticks == 0 || boot == 0 || ticks_per_second <= 0) return false;
  const auto started =
      std::chrono::system_clock::time_point(std::chrono::seconds(boot)) +
      std::chrono::milliseconds(start_ticks * 1000 / static_cast<std::uint64_t>(ticks_per_second));
  // The boot time has whole seconds: a process counts as later only beyond that slack.
  return started > written + std::chrono::seconds(2);
}

}  // namespace

// Plain system calls, not the fault-checked operations: the clean-up must not use up faults that
// a test injected for the write itself.
void remove_stale_atomic_temps(const Path& target) {
  if (!target.has_filename()) return;
  const std::string name = target.filename().string();
  const Path folder = target.parent_path();
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* ent = ::readdir(dir)) {
    const std::optional<pid_t> pid = temp_writer_pid(ent->d_name, name);
    if (!pid) continue;
    struct stat st {};
    if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (temp_writer_gone(*pid, metadata_of(st).modified)) stale.emplace_back(ent->d_name);
  }
  for (const std::string& entry : stale) (void)::unlinkat(fd, entry.c_str(), 0);
  ::closedir(dir);
}

Status replace_file_atomically(const Path& target, std::string_view bytes, const AtomicWriteOptions& options,
                               AtomicWriteStage* failed_stage) {
  auto fail = [&](AtomicWriteStage stage, Error error) -> Status {
    if (failed_stage != nullptr) *failed_stage = stage;
    return error;
  };
  if (!target.has_filename()) {
    return fail(AtomicWriteStage::name, Error("file name is missing"));
  }
  const Path folder = target.parent_path();
  if (options.temp_name.empty()) remove_stale_atomic_temps(target);
  const Path temp = folder / (options.temp_name.empty() ? atomic_temp_name(target) : options.temp_name);
  auto file = File::open(temp, OpenOptions::for_create_new(options.mode));
  if (!file) return fail(AtomicWriteStage::create_temp, std::move(file).error());
  auto discard = [&](AtomicWriteStage stage, Error error) -> Status {
    (void)file->close();
    (void)remove_file(temp);
    return fail(stage, std::move(error));
  };
  if (auto s = file->write_all(bytes); !s) return discard(AtomicWriteStage::write_temp, std::move(s).error());
  if (auto s = file->flush(); !s) return discard(AtomicWriteStage::flush_temp, std::move(s).error());
  if (auto s = file->close(); !s) return discard(AtomicWriteStage::flush_temp, std::move(s).error());
  if (auto s = retry_os_operation(options.replace_retry, [&] { return rename_file(temp, target); }); !s) {
    return discard(AtomicWriteStage::replace, std::move(s).error());
  }
  // The rename is only durable once the folder's entry is on disk.
  if (auto s = sync_directory(folder); !s) return fail(AtomicWriteStage::flush_folder, std::move(s).error());
  return {};
}

}  // namespace corvane::platform
