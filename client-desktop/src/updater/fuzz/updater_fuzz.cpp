// The updater's readers of what the update endpoint serves: the manifest, the signature file and
// a public key; the first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/minisign.h"
#include "updater/update_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace corvane::client::updater;
  switch (data[0] % 5) {
    case 0:
      (void)parse_manifest(text, "1.0.0", false);
      break;
    case 1:
      (void)parse_signature(text);
      break;
    case 2:
      (void)parse_public_key(text);
      break;
    case 3:
      (void)decode_base64_file(text);
      break;
    default:
      (void)compare_versions(text, "1.2.3");
      break;
  }
  return 0;
}
