// Data protection for the current user: CryptProtectData / CryptUnprotectData with
// CRYPTPROTECT_UI_FORBIDDEN, no entropy, no description. The system's output buffers are freed
// with LocalFree, the plain text's wiped first.
#include "platform/dpapi.h"

#include <windows.h>

#include <dpapi.h>

#include "unique_handle.h"
#include "win32_error.h"

namespace corvane::platform {

namespace {

DATA_BLOB blob_of(std::string_view bytes) {
  // An empty input still needs a valid pointer.
  static const char kNothing = 0;
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.empty() ? &kNothing : bytes.data()))};
}

}  // namespace

Result<std::string> dpapi_protect(std::string_view data) {
  if (data.size() > MAXDWORD) return make_os_error(os_error::kInvalidParameter);
  DATA_BLOB in = blob_of(data);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return win32::last_win32_error();
  const win32::LocalMemory owned(out.pbData);
  return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

Result<std::string> dpapi_unprotect(std::string_view blob) {
  if (blob.size() > MAXDWORD) return make_os_error(os_error::kInvalidData);
  DATA_BLOB in = blob_of(blob);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return win32::last_win32_error();
  const win32::LocalMemory owned(out.pbData);
  std::string data(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  return data;
}

}  // namespace corvane::platform
