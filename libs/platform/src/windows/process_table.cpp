// The process table: ToolHelp snapshots for ids, parents and image names, the full image path
// through a handle of the process (QueryFullProcessImageNameW), and process handles for waits
// and termination.
#include "platform/process_table.h"

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <utility>

#include "platform/os_error.h"
#include "unique_handle.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform {
namespace {

// Room for the longest path the system reports.
constexpr DWORD kImagePathUnits = 32768;
// Rights of an opened process: ending it, reading its image, waiting for it.
constexpr DWORD kProcessRights = PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
constexpr UINT kKilledExitCode = 1;

HANDLE handle_of(int value) {
  return value == -1 ? nullptr : ::LongToHandle(value);
}

// The Win32 path of the process's image; empty when the process may not be asked.
std::string image_path_of(DWORD pid) {
  const win32::KernelHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  std::wstring path(kImagePathUnits, L'\0');
  DWORD length = kImagePathUnits;
  if (!::QueryFullProcessImageNameW(process.get(), 0, path.data(), &length)) return {};
  path.resize(length);
  return win32::to_utf8_lossy(path);
}

ProcessEntry entry_of(const PROCESSENTRY32W& item) {
  ProcessEntry entry;
  entry.pid = item.th32ProcessID;
  entry.parent_pid = item.th32ParentProcessID;
  entry.thread_count = item.cntThreads;
  entry.image_name = win32::to_utf8_lossy(item.szExeFile);
  if (entry.image_name.empty()) entry.image_name = "[" + std::to_string(entry.pid) + "]";
  return entry;
}

// Walks a snapshot of every process; `visit` returns false to stop.
template <typename Visit>
Status walk_snapshot(Visit visit) {
  const win32::KernelHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return win32::last_win32_error("CreateToolhelp32Snapshot");
  PROCESSENTRY32W item{};
  item.dwSize = sizeof(item);
  if (!::Process32FirstW(snapshot.get(), &item)) return win32::last_win32_error("Process32FirstW");
  do {
    if (!visit(item)) return {};
    item.dwSize = sizeof(item);
  } while (::Process32NextW(snapshot.get(), &item));
  if (::GetLastError() != ERROR_NO_MORE_FILES) return win32::last_win32_error("Process32NextW");
  return {};
}

}  // namespace

bool same_image_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

Result<std::vector<ProcessEntry>> snapshot_processes() {
  std::vector<ProcessEntry> entries;
  CORVANE_TRY_STATUS(walk_snapshot([&](const PROCESSENTRY32W& item) {
    entries.push_back(entry_of(item));
    return true;
  }));
  // The paths are read after the walk: a process that ended meanwhile keeps an empty path.
  for (ProcessEntry& entry : entries) entry.image_path = image_path_of(entry.pid);
  return entries;
}

Result<ProcessEntry> query_process(std::uint32_t pid) {
  if (pid == 0) return make_os_error(os_error::kInvalidParameter);
  std::optional<ProcessEntry> found;
  CORVANE_TRY_STATUS(walk_snapshot([&](const PROCESSENTRY32W& item) {
    if (item.th32ProcessID != pid) return true;
    found = entry_of(item);
    return false;
  }));
  if (!found) return make_os_error(os_error::kInvalidParameter);
  found->image_path = image_path_of(pid);
  return std::move(*found);
}

Result<ProcessHandle> ProcessHandle::open(std::uint32_t pid) {
  if (pid == 0) return make_os_error(os_error::kInvalidParameter);
  win32::KernelHandle process(::OpenProcess(kProcessRights, FALSE, pid));
  if (!process) return win32::last_win32_error();
  return ProcessHandle(pid, ::HandleToLong(process.release()));
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), pidfd_(std::exchange(other.pidfd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (pidfd_ != -1) ::CloseHandle(handle_of(pidfd_));
    pid_ = other.pid_;
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (pidfd_ != -1) ::CloseHandle(handle_of(pidfd_));
}

Result<bool> ProcessHandle::is_running() const {
  CORVANE_TRY(bool ended, wait_for_exit(std::chrono::milliseconds(0)));
  return !ended;
}

Result<bool> ProcessHandle::wait_for_exit(std::chrono::milliseconds timeout) const {
  if (pidfd_ == -1) return make_os_error(os_error::kInvalidHandle);
  const auto ms = static_cast<DWORD>(std::clamp<std::int64_t>(timeout.count(), 0, INFINITE - 1));
  const DWORD waited = ::WaitForSingleObject(handle_of(pidfd_), ms);
  if (waited == WAIT_FAILED) return win32::last_win32_error("WaitForSingleObject");
  return waited == WAIT_OBJECT_0;
}

Status ProcessHandle::terminate() const {
  if (pidfd_ == -1) return make_os_error(os_error::kInvalidHandle);
  const HANDLE process = handle_of(pidfd_);
  if (::TerminateProcess(process, kKilledExitCode)) return {};
  Error error = win32::last_win32_error();
  // A process that has already ended is no failure.
  if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return {};
  return error;
}

}  // namespace corvane::platform
