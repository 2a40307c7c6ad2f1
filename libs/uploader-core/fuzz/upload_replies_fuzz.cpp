// The upload's readers of outside replies: the object store's XML, the upload-session service's
// reply and the upload configuration; the first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "uploader/secure_upload.h"
#include "uploader/upload_auth_client.h"
#include "uploader/xml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace corvane::uploader;
  switch (data[0] % 3) {
    case 0:
      (void)parse_xml_document(text);
      break;
    case 1:
      (void)parse_create_upload_session_response(text);
      break;
    default:
      (void)parse_secure_upload_config(text);
      break;
  }
  return 0;
}
