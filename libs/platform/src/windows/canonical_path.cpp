// The final path of an open handle (GetFinalPathNameByHandleW, normalised, drive-letter form):
// "\\?\C:\..." or "\\?\UNC\server\share\...", returned with its prefix.
#include "platform/canonical_path.h"

#include <windows.h>

#include <string>

#include "file_handles.h"
#include "win32_error.h"

namespace corvane::platform {

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // A chain of links that never ends is the system's 1921, passed on as it is.
  CORVANE_TRY(const win32::KernelHandle handle,
              win32::open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0));
  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(handle.get(), final_path.data(), static_cast<DWORD>(final_path.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return win32::last_win32_error();
    if (length < final_path.size()) {
      final_path.resize(length);
      return std::filesystem::path(final_path);
    }
    final_path.resize(length);
  }
}

}  // namespace corvane::platform
