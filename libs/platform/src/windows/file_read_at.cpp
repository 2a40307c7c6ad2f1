// Positioned reads: ReadFile with the offset in an OVERLAPPED structure. On a File's handle,
// opened for synchronous I/O, the read leaves the file position just past what it read; a read
// at or past the end (ERROR_HANDLE_EOF) need not move it, so it is put at the offset then.
#include "platform/file_read_at.h"

#include <windows.h>

#include <algorithm>

#include "file_faults_check.h"
#include "file_handles.h"
#include "platform/os_error.h"
#include "win32_error.h"

namespace corvane::platform {

Result<std::size_t> read_at(File& file, std::uint64_t offset, std::span<char> buffer) {
  if (!file.is_open()) return make_os_error(os_error::kInvalidHandle);
  if (auto e = detail::injected_file_fault(FileOp::read, win32::fault_text(file.path()))) return *e;
  const HANDLE handle = LongToHandle(file.native_handle());
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  // A buffer beyond 4 GiB - 1 asks for that much: a short read, which the interface allows.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
  DWORD got = 0;
  if (::ReadFile(handle, buffer.data(), want, &got, &at)) return static_cast<std::size_t>(got);
  if (::GetLastError() != ERROR_HANDLE_EOF) return win32::last_win32_error();
  LARGE_INTEGER position{};
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN)) return win32::last_win32_error();
  return std::size_t{0};
}

}  // namespace corvane::platform
