// Files and folders on Win32: CreateFileW with every sharing mode on extended-length paths,
// links refused on the open handle, MoveFileExW written through for renames, deletion by handle,
// and access rules standing for permission bits (file_handles.h).
#include "platform/file_system.h"

#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "atomic_temp_names.h"
#include "base/random.h"
#include "file_faults_check.h"
#include "file_handles.h"
#include "platform/os_error.h"
#include "unique_handle.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform {

namespace {

using win32::KernelHandle;

std::optional<Error> fault(FileOp op, const Path& path, const Path& other = {}) {
  return detail::injected_file_fault(op, win32::fault_text(path),
                                     other.empty() ? std::string() : win32::fault_text(other));
}

HANDLE handle_of(int native) {
  return LongToHandle(native);
}

// Metadata of `path` (or of the link itself when not following), read from a handle opened for
// attributes and, where the caller may, its access rules.
Result<FileMetadata> path_metadata(const Path& path, bool follow_links) {
  const DWORD flags = follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
  auto handle = win32::open_path(path, FILE_READ_ATTRIBUTES | READ_CONTROL, OPEN_EXISTING, flags);
  if (!handle && handle.error().is_os(os_error::kAccessDenied)) {
    handle = win32::open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags);
  }
  if (!handle) return std::move(handle).error();
  return win32::handle_metadata(handle->get());
}

DWORD disposition_of(const OpenOptions& options) {
  if (options.create_new) return CREATE_NEW;
  if (options.create) return options.truncate ? CREATE_ALWAYS : OPEN_ALWAYS;
  return options.truncate ? TRUNCATE_EXISTING : OPEN_EXISTING;
}

// Attributes of the entry itself (links not followed), nothing when it is missing.
Result<std::optional<DWORD>> own_attributes(const std::wstring& name) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data))
    return std::optional(data.dwFileAttributes);
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::optional<DWORD>();
  return win32::win32_error(error);
}

// Enumerates a folder (FindFirstFileExW), calling `visit` for every entry but "." and "..".
template <class Visit>
Status for_each_entry(const Path& folder, Visit&& visit) {
  CORVANE_TRY(std::wstring name, win32::win32_path(folder.empty() ? Path(".") : folder));
  // A folder named with a separator at its end ("C:\data\") is the same folder; the extended-length
  // form takes no empty component before the pattern.
  while (!name.empty() && name.back() == L'\\') name.pop_back();
  const std::wstring pattern = name + L"\\*";
  WIN32_FIND_DATAW data{};
  const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                         nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    // A folder without entries at all (a drive's root) answers "not found".
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return {};
    return win32::last_win32_error();
  }
  do {
    const std::wstring_view entry(data.cFileName);
    if (entry == L"." || entry == L"..") continue;
    visit(data);
  } while (::FindNextFileW(find, &data));
  const DWORD error = ::GetLastError();
  ::FindClose(find);
  if (error != ERROR_NO_MORE_FILES) return win32::win32_error(error);
  return {};
}

// Removes one entry found in a folder, never following it: a link is removed as a link, a read
// only file loses that attribute first (as unlink ignores permission bits).
Status remove_entry(const std::wstring& name, DWORD attributes) {
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder ? ::RemoveDirectoryW(name.c_str()) : ::DeleteFileW(name.c_str())) return {};
  DWORD error = ::GetLastError();
  if (error == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      ::SetFileAttributesW(name.c_str(), (attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL)) {
    if (folder ? ::RemoveDirectoryW(name.c_str()) : ::DeleteFileW(name.c_str())) return {};
    error = ::GetLastError();
  }
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
  return win32::win32_error(error);
}

// True when the writer of a temporary file last written at `written` is gone: no process has its
// id, it has ended, or the process that has it started later (the id was reused).
bool temp_writer_gone(DWORD pid, std::chrono::system_clock::time_point written) {
  if (pid == ::GetCurrentProcessId()) return false;
  const KernelHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!process) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return true;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return false;
  const auto started = win32::from_file_time((static_cast<std::uint64_t>(created.dwHighDateTime) << 32) |
                                             created.dwLowDateTime);
  return started > written + std::chrono::seconds(detail::kWriterStartSlackSeconds);
}

}  // namespace

Result<FileMetadata> file_metadata(const Path& path) {
  if (auto e = fault(FileOp::metadata, path)) return *e;
  return path_metadata(path, true);
}

Result<FileMetadata> link_metadata(const Path& path) {
  if (auto e = fault(FileOp::metadata, path)) return *e;
  return path_metadata(path, false);
}

Result<bool> same_file(const Path& a, const Path& b) {
  if (auto e = fault(FileOp::metadata, a)) return *e;
  if (auto e = fault(FileOp::metadata, b)) return *e;
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  for (auto [path, info] : {std::pair{&a, &first}, std::pair{&b, &second}}) {
    CORVANE_TRY(const KernelHandle handle, win32::open_path(*path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0));
    if (!::GetFileInformationByHandle(handle.get(), info)) return win32::last_win32_error();
  }
  return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

// ---- File ----

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::CloseHandle(handle_of(fd_));
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::CloseHandle(handle_of(fd_));
}

Result<File> File::open(const Path& path, const OpenOptions& options) {
  if (auto e = fault(FileOp::open, path)) return *e;
  DWORD access = FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
  if (options.read || !(options.write || options.append)) access |= GENERIC_READ;
  if (options.append) {
    // Without FILE_WRITE_DATA every write goes to the end of the file, whoever else writes.
    access |= FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES;
    if (options.truncate) access |= GENERIC_WRITE;
  } else if (options.write || options.truncate) {
    access |= GENERIC_WRITE;
  }
  const bool creates = options.create || options.create_new;
  std::optional<win32::PrivateSecurity> security;
  if (creates && win32::is_private_mode(options.mode)) {
    CORVANE_TRY(win32::PrivateSecurity made, win32::PrivateSecurity::for_current_user(false));
    security.emplace(std::move(made));
  }
  DWORD flags = (creates && (options.mode & 0200) == 0) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  const bool no_follow = !options.follow_links || options.create_new;
  if (no_follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  CORVANE_TRY(const std::wstring name, win32::win32_path(path));
  KernelHandle handle(::CreateFileW(name.c_str(), access, win32::kShareAll,
                                    security ? security->attributes() : nullptr, disposition_of(options),
                                    flags, nullptr));
  if (!handle) return win32::last_win32_error();
  if (no_follow) {
    CORVANE_TRY(const win32::HandleKind kind, win32::handle_kind(handle.get()));
    if (kind.link()) return make_os_error(os_error::kCantAccessFile);
    if ((kind.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // Another kind of reparse point (a cloud or deduplicated file) is read through its filter:
      // open it again normally, and only when it is still the same file.
      BY_HANDLE_FILE_INFORMATION first{};
      BY_HANDLE_FILE_INFORMATION second{};
      KernelHandle followed(::CreateFileW(name.c_str(), access, win32::kShareAll, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!followed) return win32::last_win32_error();
      if (!::GetFileInformationByHandle(handle.get(), &first) ||
          !::GetFileInformationByHandle(followed.get(), &second)) {
        return win32::last_win32_error("GetFileInformationByHandle");
      }
      if (first.dwVolumeSerialNumber != second.dwVolumeSerialNumber ||
          first.nFileIndexHigh != second.nFileIndexHigh || first.nFileIndexLow != second.nFileIndexLow) {
        return make_os_error(os_error::kCantAccessFile);
      }
      handle = std::move(followed);
    }
  }
  return File(HandleToLong(handle.release()), path);
}

Result<std::size_t> File::read(std::span<char> buffer) {
  if (fd_ < 0) return make_os_error(os_error::kInvalidHandle);
  if (auto e = fault(FileOp::read, path_)) return *e;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
  DWORD got = 0;
  if (!::ReadFile(handle_of(fd_), buffer.data(), want, &got, nullptr)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return std::size_t{0};
    return win32::win32_error(error);
  }
  return static_cast<std::size_t>(got);
}

Result<std::size_t> File::write(std::string_view bytes) {
  if (fd_ < 0) return make_os_error(os_error::kInvalidHandle);
  if (auto e = fault(FileOp::write, path_)) return *e;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
  DWORD written = 0;
  if (!::WriteFile(handle_of(fd_), bytes.data(), want, &written, nullptr)) return win32::last_win32_error();
  return static_cast<std::size_t>(written);
}

Status File::flush() {
  if (fd_ < 0) return make_os_error(os_error::kInvalidHandle);
  if (auto e = fault(FileOp::flush, path_)) return *e;
  if (!::FlushFileBuffers(handle_of(fd_))) return win32::last_win32_error();
  return {};
}

Result<FileMetadata> File::metadata() const {
  if (fd_ < 0) return make_os_error(os_error::kInvalidHandle);
  if (auto e = fault(FileOp::metadata, path_)) return *e;
  return win32::handle_metadata(handle_of(fd_));
}

Status File::close() {
  if (fd_ < 0) return {};
  const HANDLE handle = handle_of(fd_);
  fd_ = -1;
  if (!::CloseHandle(handle)) return win32::last_win32_error();
  return {};
}

// ---- paths ----

Status rename_file(const Path& from, const Path& to) {
  return detail::rename_replacing(from, to, true);
}

namespace detail {

Status rename_replacing(const Path& from, const Path& to, bool write_through) {
  if (auto e = fault(FileOp::rename, from, to)) return *e;
  CORVANE_TRY(const std::wstring source, win32::win32_path(from));
  CORVANE_TRY(const std::wstring target, win32::win32_path(to));
  // Written through when asked: the call then returns once the rename is on disk.
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (write_through ? MOVEFILE_WRITE_THROUGH : 0);
  if (!::MoveFileExW(source.c_str(), target.c_str(), flags)) return win32::last_win32_error();
  return {};
}

}  // namespace detail

Status create_hard_link(const Path& target, const Path& link) {
  CORVANE_TRY(const std::wstring existing, win32::win32_path(target));
  CORVANE_TRY(const std::wstring name, win32::win32_path(link));
  if (!::CreateHardLinkW(name.c_str(), existing.c_str(), nullptr)) return win32::last_win32_error();
  return {};
}

Status remove_file(const Path& path) {
  if (auto e = fault(FileOp::remove, path)) return *e;
  // Deleted through a handle of the entry itself: a link goes as a link, a folder is refused (as
  // DeleteFileW refuses it), and nothing can be swapped in between.
  CORVANE_TRY(KernelHandle handle, win32::open_path(path, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                                    FILE_FLAG_OPEN_REPARSE_POINT));
  CORVANE_TRY(const win32::HandleKind kind, win32::handle_kind(handle.get()));
  if (kind.directory() && !kind.link()) return make_os_error(os_error::kAccessDenied);
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!::SetFileInformationByHandle(handle.get(), FileDispositionInfo, &disposition, sizeof disposition))
    return win32::last_win32_error();
  return {};
}

Status create_dir(const Path& path, std::uint32_t mode) {
  if (auto e = fault(FileOp::create_directory, path)) return *e;
  std::optional<win32::PrivateSecurity> security;
  if (win32::is_private_mode(mode)) {
    CORVANE_TRY(win32::PrivateSecurity made, win32::PrivateSecurity::for_current_user(true));
    security.emplace(std::move(made));
  }
  CORVANE_TRY(const std::wstring name, win32::win32_path(path));
  if (!::CreateDirectoryW(name.c_str(), security ? security->attributes() : nullptr))
    return win32::last_win32_error();
  return {};
}

Status create_dir_all(const Path& path, std::uint32_t mode) {
  if (auto e = fault(FileOp::create_directory, path)) return *e;
  if (path.empty()) return make_os_error(os_error::kPathNotFound);
  CORVANE_TRY(const std::wstring name, win32::win32_path(path));
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return make_os_error(os_error::kAlreadyExists);
  }
  const Path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    CORVANE_TRY_STATUS(create_dir_all(parent, mode));
  }
  Status made = create_dir(path, mode);
  if (!made && made.error().is_os(os_error::kAlreadyExists)) {
    const DWORD now = ::GetFileAttributesW(name.c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
  }
  return made;
}

Status remove_directory(const Path& path) {
  if (auto e = fault(FileOp::remove_directory, path)) return *e;
  CORVANE_TRY(const std::wstring name, win32::win32_path(path));
  if (!::RemoveDirectoryW(name.c_str())) return win32::last_win32_error();
  return {};
}

Status remove_tree(const Path& path) {
  if (auto e = fault(FileOp::remove_directory, path)) return *e;
  CORVANE_TRY(const std::wstring name, win32::win32_path(path));
  CORVANE_TRY(const std::optional<DWORD> attributes, own_attributes(name));
  if (!attributes) return {};
  // A file, or a link to anything (a link to a folder is a folder entry): removed itself.
  const bool real_folder =
      (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  if (!real_folder) return remove_entry(name, *attributes);
  if (auto e = fault(FileOp::list_directory, path)) return *e;
  // Entries by their own (UTF-16) names: a name made from UTF-8 text would not survive the trip.
  std::vector<std::wstring> entries;
  CORVANE_TRY_STATUS(
      for_each_entry(path, [&](const WIN32_FIND_DATAW& data) { entries.emplace_back(data.cFileName); }));
  for (const std::wstring& entry : entries) {
    CORVANE_TRY_STATUS(remove_tree(path / Path(entry)));
  }
  return remove_entry(name, *attributes);
}

Result<std::vector<DirectoryEntry>> list_directory(const Path& path) {
  if (auto e = fault(FileOp::list_directory, path)) return *e;
  std::vector<DirectoryEntry> entries;
  CORVANE_TRY_STATUS(for_each_entry(path, [&](const WIN32_FIND_DATAW& data) {
    DirectoryEntry entry{win32::to_utf8_lossy(data.cFileName), FileType::regular};
    if (win32::is_link(data.dwFileAttributes, data.dwReserved0)) {
      entry.type = FileType::symlink;
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      entry.type = FileType::directory;
    }
    entries.push_back(std::move(entry));
  }));
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

Result<Path> create_unique_directory(const Path& parent, std::string_view prefix) {
  if (auto e = fault(FileOp::create_directory, parent)) return *e;
  constexpr int kAttempts = 100;
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  CORVANE_TRY(win32::PrivateSecurity security, win32::PrivateSecurity::for_current_user(true));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::uint8_t random[6];
    fill_random(random);
    std::string name(prefix);
    for (const std::uint8_t byte : random) name.push_back(kLetters[byte % kLetters.size()]);
    const Path candidate = parent / name;
    CORVANE_TRY(const std::wstring wide, win32::win32_path(candidate));
    if (::CreateDirectoryW(wide.c_str(), security.attributes())) return candidate;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return win32::last_win32_error();
  }
  return make_os_error(os_error::kAlreadyExists);
}

Status set_permissions(const Path& path, std::uint32_t mode) {
  if (auto e = fault(FileOp::set_permissions, path)) return *e;
  CORVANE_TRY(KernelHandle handle,
              win32::open_path(path, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                               OPEN_EXISTING, 0));
  return win32::apply_mode(handle.get(), mode);
}

Status copy_access_rules(const Path& from, File& to) {
  if (auto e = fault(FileOp::metadata, from)) return *e;
  CORVANE_TRY(const std::wstring source, win32::win32_path(from));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (const DWORD error = ::GetNamedSecurityInfoW(source.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                                  nullptr, nullptr, &dacl, nullptr, &descriptor);
      error != ERROR_SUCCESS) {
    return win32::win32_error(error);
  }
  const win32::LocalMemory owned(descriptor);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(descriptor, &control, &revision))
    return win32::last_win32_error("GetSecurityDescriptorControl");
  if (auto e = fault(FileOp::set_permissions, to.path())) return *e;
  if (!to.is_open()) return make_os_error(os_error::kInvalidHandle);
  // A handle of its own for the change: the file's handle was opened for its data.
  const KernelHandle writable(
      ::ReOpenFile(handle_of(to.native_handle()), WRITE_DAC | READ_CONTROL, win32::kShareAll, 0));
  if (!writable) return win32::last_win32_error("ReOpenFile");
  const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0
                                                                     ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                     : UNPROTECTED_DACL_SECURITY_INFORMATION);
  if (const DWORD error =
          ::SetSecurityInfo(writable.get(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
      error != ERROR_SUCCESS) {
    return win32::win32_error(error);
  }
  return {};
}

Status sync_directory(const Path& path) {
  if (auto e = fault(FileOp::flush, path)) return *e;
  const Path folder = path.empty() ? Path(".") : path;
  // Flushing a folder's entries needs write access to it. Where that is refused (a folder the
  // process may only read) or the file system has no such flush, there is nothing more to do:
  // renames are written through already (MoveFileExW) and NTFS journals its folders.
  auto handle = win32::open_path(folder, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0);
  if (!handle) {
    if (!handle.error().is_os(os_error::kAccessDenied)) return std::move(handle).error();
    CORVANE_TRY(KernelHandle readable, win32::open_path(folder, FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0));
    return {};
  }
  if (!::FlushFileBuffers(handle->get())) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_INVALID_FUNCTION && error != ERROR_ACCESS_DENIED) return win32::win32_error(error);
  }
  return {};
}

// ---- atomic replace ----

std::string atomic_temp_name(const Path& target) {
  return detail::atomic_temp_name_of(target.filename().string(), ::GetCurrentProcessId());
}

// Plain system calls, not the fault-checked operations: the clean-up must not use up faults that
// a test injected for the write itself.
void remove_stale_atomic_temps_in(const Path& folder,
                                  const std::function<bool(std::string_view)>& is_target) {
  std::vector<Path> stale;
  (void)for_each_entry(folder, [&](const WIN32_FIND_DATAW& data) {
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return;
    const std::string entry = win32::to_utf8_lossy(data.cFileName);
    const std::optional<detail::AtomicTempParts> parts = detail::atomic_temp_parts(entry);
    if (!parts || !is_target(parts->target_name)) return;
    const auto written =
        win32::from_file_time((static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                              data.ftLastWriteTime.dwLowDateTime);
    if (temp_writer_gone(parts->pid, written)) stale.push_back(folder / Path(std::wstring(data.cFileName)));
  });
  for (const Path& entry : stale) {
    if (auto wide = win32::win32_path(entry)) (void)::DeleteFileW(wide->c_str());
  }
}

}  // namespace corvane::platform
