// Views: a read-only section of the file (CreateFileMappingW) and one view of all of it
// (MapViewOfFile); the section handle may close at once, the view keeps it. The pages come in as
// they are read, as on the stand-in.
#include "platform/file_view.h"

#include <windows.h>

#include <cstdint>
#include <limits>

#include "file_faults_check.h"
#include "file_handles.h"
#include "platform/os_error.h"
#include "unique_handle.h"
#include "win32_error.h"

namespace corvane::platform {

void FileView::unmap() noexcept {
  if (data_ != nullptr) ::UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

Result<FileView> FileView::map(File& file) {
  if (!file.is_open()) return make_os_error(os_error::kInvalidHandle);
  if (auto e = detail::injected_file_fault(FileOp::read, win32::fault_text(file.path()))) return *e;
  const HANDLE handle = LongToHandle(file.native_handle());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle, &size)) return win32::last_win32_error("GetFileSizeEx");
  if (size.QuadPart == 0) return FileView();
  if (static_cast<std::uint64_t>(size.QuadPart) > std::numeric_limits<std::size_t>::max())
    return make_os_error(os_error::kNotEnoughMemory);
  const win32::KernelHandle section(::CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!section) return win32::last_win32_error("CreateFileMappingW");
  const auto length = static_cast<std::size_t>(size.QuadPart);
  void* at = ::MapViewOfFile(section.get(), FILE_MAP_READ, 0, 0, length);
  if (at == nullptr) return win32::last_win32_error("MapViewOfFile");
  return FileView(static_cast<const std::uint8_t*>(at), length);
}

}  // namespace corvane::platform
