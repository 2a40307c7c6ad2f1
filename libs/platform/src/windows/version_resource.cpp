// Version resources of Windows images: GetFileVersionInfoSizeW and GetFileVersionInfoW read them,
// the resource update calls write them (what the resource compiler does at build time).
#include "platform/version_resource.h"

#include <windows.h>

#include <vector>

#include "win32_error.h"

namespace corvane::platform {
namespace {

// The errors with which the system says that a file has no version resource to give: none in the
// image, or no image at all.
bool no_version_resource(DWORD error) {
  return error == ERROR_RESOURCE_DATA_NOT_FOUND || error == ERROR_RESOURCE_TYPE_NOT_FOUND ||
         error == ERROR_RESOURCE_NAME_NOT_FOUND || error == ERROR_RESOURCE_LANG_NOT_FOUND ||
         error == ERROR_BAD_EXE_FORMAT || error == ERROR_BAD_FORMAT;
}

BOOL CALLBACK collect_language(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR languages) {
  reinterpret_cast<std::vector<WORD>*>(languages)->push_back(language);
  return TRUE;
}

// The languages in which the image carries a version resource.
Result<std::vector<WORD>> version_languages(const std::filesystem::path& image) {
  const HMODULE module =
      ::LoadLibraryExW(image.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return win32::last_win32_error("load the image");
  std::vector<WORD> languages;
  ::EnumResourceLanguagesW(module, RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO), &collect_language,
                           reinterpret_cast<LONG_PTR>(&languages));
  ::FreeLibrary(module);
  return languages;
}

}  // namespace

Result<std::uint32_t> file_version_info_size(const std::filesystem::path& path) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size != 0) return static_cast<std::uint32_t>(size);
  const DWORD error = ::GetLastError();
  if (no_version_resource(error)) return 0u;
  return win32::win32_error(error);
}

Status read_file_version_info(const std::filesystem::path& path, std::span<char> buffer) {
  if (!::GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(buffer.size()), buffer.data()))
    return win32::last_win32_error();
  return {};
}

Status attach_version_resource(const std::filesystem::path& path, const std::string& resource) {
  // The image keeps one version resource: those it has (in whatever language) go first.
  CORVANE_TRY(const std::vector<WORD> old_languages, version_languages(path));
  const HANDLE update = ::BeginUpdateResourceW(path.c_str(), FALSE);
  if (update == nullptr) return win32::last_win32_error("BeginUpdateResourceW");
  bool written = true;
  for (WORD language : old_languages) {
    written = written &&
              ::UpdateResourceW(update, RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO), language, nullptr, 0);
  }
  written =
      written && ::UpdateResourceW(update, RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO),
                                   MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                                   const_cast<char*>(resource.data()), static_cast<DWORD>(resource.size()));
  if (!written) {
    const Error error = win32::last_win32_error("UpdateResourceW");
    ::EndUpdateResourceW(update, TRUE);  // discards the changes
    return error;
  }
  if (!::EndUpdateResourceW(update, FALSE)) return win32::last_win32_error("EndUpdateResourceW");
  return {};
}

}  // namespace corvane::platform
