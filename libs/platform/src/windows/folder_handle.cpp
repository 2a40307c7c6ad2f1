// Folders opened component by component without following links, and entries named relative to
// the open folder (NtCreateFile with the folder as root directory, FILE_OPEN_REPARSE_POINT),
// removed and renamed through their own handles.
#include "platform/folder_handle.h"

#include <windows.h>

#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "account_ids.h"
#include "bounded_read.h"
#include "file_faults_check.h"
#include "file_handles.h"
#include "path_roots.h"
#include "platform/os_error.h"
#include "unique_handle.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform {

namespace {

using win32::KernelHandle;

// NTSTATUS values of the failures told apart here (ntstatus.h does not mix with windows.h).
constexpr NTSTATUS kObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
constexpr NTSTATUS kObjectPathNotFound = static_cast<NTSTATUS>(0xC000003AL);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103L);

constexpr ACCESS_MASK kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

HANDLE handle_of(int native) {
  return LongToHandle(native);
}

// One path component: no separator, no stream (":"), not "." or "..".
bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
}

Error status_error(NTSTATUS status) {
  return win32::win32_error(::RtlNtStatusToDosError(status));
}

// NtCreateFile of `name` relative to the open folder `folder`, never following a link at `name`.
Result<KernelHandle> open_relative(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG options,
                                   NTSTATUS* status_out = nullptr) {
  const auto bytes = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  UNICODE_STRING text{bytes, bytes, const_cast<PWSTR>(name.c_str())};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status = ::NtCreateFile(
      &handle, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, win32::kShareAll, FILE_OPEN,
      options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr,
      0);
  if (status_out != nullptr) *status_out = status;
  if (!NT_SUCCESS(status)) return status_error(status);
  return KernelHandle(handle);
}

// The folder `name` within the open folder `parent`, refused when it is a link (1920), not a
// folder (267) or missing (3).
Result<KernelHandle> open_component(HANDLE parent, const std::wstring& name) {
  NTSTATUS status = 0;
  auto next = open_relative(parent, name, kFolderAccess, FILE_DIRECTORY_FILE, &status);
  if (!next) {
    if (status == kObjectNameNotFound || status == kObjectPathNotFound)
      return make_os_error(os_error::kPathNotFound);
    if (status != kNotADirectory) return std::move(next).error();
    // Not a folder: a link to a file is still a link.
    auto entry = open_relative(parent, name, FILE_READ_ATTRIBUTES, 0);
    if (entry) {
      auto kind = win32::handle_kind(entry->get());
      if (kind && kind->link()) return make_os_error(os_error::kCantAccessFile);
    }
    return make_os_error(os_error::kDirectoryName);
  }
  CORVANE_TRY(const win32::HandleKind kind, win32::handle_kind(next->get()));
  if (kind.link()) return make_os_error(os_error::kCantAccessFile);
  return next;
}

// Marks the open entry for deletion: it goes when its last handle closes.
Status delete_by_handle(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition))
    return win32::last_win32_error();
  return {};
}

// The entry `name` (one component) of the folder, as a wide name.
Result<std::wstring> entry_name(std::string_view name) {
  if (!is_single_component(name)) return make_os_error(os_error::kInvalidParameter);
  auto wide = win32::to_wide(name);
  if (!wide) return make_os_error(os_error::kInvalidName);
  return std::move(*wide);
}

// The path without a "\\?\" prefix ("\\?\UNC\s\x" -> "\\s\x"), for splitting into components.
Path plain_form(const Path& path) {
  const std::wstring& text = path.native();
  if (text.rfind(L"\\\\?\\UNC\\", 0) == 0) return Path(L"\\\\" + text.substr(8));
  if (text.rfind(L"\\\\?\\", 0) == 0) return Path(text.substr(4));
  return path;
}

}  // namespace

Result<FolderHandle> FolderHandle::open_no_follow(const Path& path) {
  const Path plain = plain_form(path);
  const std::wstring& text = plain.native();
  // The drive's or the share's root ("C:\", "\\server\share\"), then every component after it.
  const std::size_t root = win32::root_length(text);
  if (root == 0) return make_os_error(os_error::kInvalidParameter);
  const Path below(text.substr(root));
  for (const auto& component : below) {
    if (component == "..") return make_os_error(os_error::kInvalidParameter);
  }
  if (auto e = detail::injected_file_fault(FileOp::open, win32::fault_text(path), {})) return *e;
  CORVANE_TRY(KernelHandle folder, win32::open_path(Path(text.substr(0, root)), kFolderAccess, OPEN_EXISTING,
                                                    FILE_FLAG_OPEN_REPARSE_POINT));
  for (const auto& component : below) {
    const std::wstring& name = component.native();
    if (name.empty() || name == L".") continue;
    CORVANE_TRY(folder, open_component(folder.get(), name));
  }
  return FolderHandle(HandleToLong(folder.release()), path);
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::CloseHandle(handle_of(fd_));
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::CloseHandle(handle_of(fd_));
}

Result<FolderHandle> FolderHandle::open_folder(std::string_view name) const {
  CORVANE_TRY(const std::wstring entry, entry_name(name));
  const Path path = path_ / Path(entry);
  if (auto e = detail::injected_file_fault(FileOp::open, win32::fault_text(path), {})) return *e;
  CORVANE_TRY(KernelHandle folder, open_component(handle_of(fd_), entry));
  return FolderHandle(HandleToLong(folder.release()), path);
}

Result<std::uint32_t> FolderHandle::owner_id() const {
  if (auto e = detail::injected_file_fault(FileOp::metadata, win32::fault_text(path_), {})) return *e;
  // The open folder itself, reopened for its security descriptor (an empty name relative to a
  // handle names that handle's file): no path is looked up again.
  CORVANE_TRY(const KernelHandle folder, open_relative(handle_of(fd_), std::wstring(), READ_CONTROL, 0));
  return win32::handle_owner_account_id(folder.get());
}

Result<FileMetadata> FolderHandle::entry_metadata(std::string_view name) const {
  CORVANE_TRY(const std::wstring entry, entry_name(name));
  if (auto e = detail::injected_file_fault(FileOp::metadata, win32::fault_text(path_ / Path(entry)), {}))
    return *e;
  auto handle = open_relative(handle_of(fd_), entry, FILE_READ_ATTRIBUTES | READ_CONTROL, 0);
  if (!handle && handle.error().is_os(os_error::kAccessDenied))
    handle = open_relative(handle_of(fd_), entry, FILE_READ_ATTRIBUTES, 0);
  if (!handle) return std::move(handle).error();
  return win32::handle_metadata(handle->get());
}

Result<EntryContents> FolderHandle::read_regular_file(std::string_view name, std::uint64_t limit) const {
  CORVANE_TRY(const std::wstring entry, entry_name(name));
  if (auto e = detail::injected_file_fault(FileOp::open, win32::fault_text(path_ / Path(entry)), {}))
    return *e;
  auto handle = open_relative(handle_of(fd_), entry, FILE_READ_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL, 0);
  if (!handle && handle.error().is_os(os_error::kAccessDenied))
    handle = open_relative(handle_of(fd_), entry, FILE_READ_DATA | FILE_READ_ATTRIBUTES, 0);
  if (!handle) return std::move(handle).error();
  // Checked on the handle that is read: what was checked is what is read.
  CORVANE_TRY(const win32::HandleKind kind, win32::handle_kind(handle->get()));
  if (kind.link()) return make_os_error(os_error::kCantAccessFile);
  if (!kind.disk_file || kind.directory() || (kind.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return make_os_error(os_error::kAccessDenied);
  CORVANE_TRY(FileMetadata metadata, win32::handle_metadata(handle->get()));
  if (metadata.size > limit) return detail::file_exceeds(limit);
  const HANDLE file = handle->get();
  CORVANE_TRY(
      std::string bytes,
      detail::read_bounded(limit, metadata.size, [file](std::span<char> buffer) -> Result<std::size_t> {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
        if (::ReadFile(file, buffer.data(), want, &got, nullptr)) return static_cast<std::size_t>(got);
        if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
        return win32::last_win32_error();
      }));
  return EntryContents{std::move(bytes), std::move(metadata)};
}

Status FolderHandle::remove_regular_file(std::string_view name) const {
  CORVANE_TRY(const std::wstring entry, entry_name(name));
  if (auto e = detail::injected_file_fault(FileOp::remove, win32::fault_text(path_ / Path(entry)), {}))
    return *e;
  // The check and the deletion act on one handle of the entry itself: nothing can be swapped in
  // between, and a link is never followed.
  CORVANE_TRY(KernelHandle handle, open_relative(handle_of(fd_), entry, DELETE | FILE_READ_ATTRIBUTES, 0));
  CORVANE_TRY(const win32::HandleKind kind, win32::handle_kind(handle.get()));
  if (!kind.disk_file || kind.directory() || (kind.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return make_os_error(os_error::kAccessDenied);
  return delete_by_handle(handle.get());
}

Status FolderHandle::remove_empty_folder(std::string_view name) const {
  CORVANE_TRY(const std::wstring entry, entry_name(name));
  if (auto e =
          detail::injected_file_fault(FileOp::remove_directory, win32::fault_text(path_ / Path(entry)), {}))
    return *e;
  // As for a file: the entry is checked and deleted through one handle of its own. The system
  // refuses to mark a folder that holds anything (145).
  NTSTATUS status = 0;
  auto handle =
      open_relative(handle_of(fd_), entry, DELETE | FILE_READ_ATTRIBUTES, FILE_DIRECTORY_FILE, &status);
  if (!handle) {
    if (status == kNotADirectory) return make_os_error(os_error::kAccessDenied);
    return std::move(handle).error();
  }
  CORVANE_TRY(const win32::HandleKind kind, win32::handle_kind(handle->get()));
  if (!kind.disk_file || !kind.directory() || (kind.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return make_os_error(os_error::kAccessDenied);
  return delete_by_handle(handle->get());
}

Status FolderHandle::rename_entry(std::string_view from, std::string_view to) const {
  CORVANE_TRY(const std::wstring source, entry_name(from));
  CORVANE_TRY(const std::wstring target, entry_name(to));
  if (auto e = detail::injected_file_fault(FileOp::rename, win32::fault_text(path_ / Path(source)),
                                           win32::fault_text(path_ / Path(target)))) {
    return *e;
  }
  CORVANE_TRY(KernelHandle handle, open_relative(handle_of(fd_), source, DELETE, 0));
  // FILE_RENAME_INFORMATION with the folder as root directory and the bare new name; never
  // replacing (an existing target is STATUS_OBJECT_NAME_COLLISION, 183).
  const std::size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + name_bytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = handle_of(fd_);
  rename->FileNameLength = static_cast<ULONG>(name_bytes);
  std::memcpy(rename->FileName, target.data(), name_bytes);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = ::NtSetInformationFile(handle.get(), &io, rename, static_cast<ULONG>(buffer.size()),
                                                 static_cast<FILE_INFORMATION_CLASS>(FileRenameInformation));
  if (!NT_SUCCESS(status)) return status_error(status);
  return {};
}

}  // namespace corvane::platform
